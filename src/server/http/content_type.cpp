/*
 * Finds a named parameter in a Content-Type value without copying: the results are views into the
 * caller's text, which must outlive them.
 */
#include "server/http/content_type.hpp"

#include <boost/beast/core/string.hpp>

namespace skiffline::http {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> contentTypeParameter(std::string_view contentType,
                                                     std::string_view name) {
  for (auto pos = contentType.find(';'); pos != std::string_view::npos;) {
    contentType.remove_prefix(pos + 1);
    // Without another semicolon pos is npos: substr then takes the whole rest, and the loop ends
    // after this pass.
    pos = contentType.find(';');
    const auto parameter = contentType.substr(0, pos);
    const auto eq = parameter.find('=');
    if (eq == std::string_view::npos ||
        !boost::beast::iequals(trimBlanks(parameter.substr(0, eq)), name))
      continue;
    auto value = trimBlanks(parameter.substr(eq + 1));
    // The size check keeps a lone quote from matching as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace skiffline::http
