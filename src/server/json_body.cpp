/*
 * Turns a received body into the text the JSON decoder reads, and a decoding failure into the 400
 * answer.
 */
#include "server/json_body.hpp"

#include <boost/beast/core/string.hpp>

#include "server/http/content_type.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {

std::string jsonBodyText(std::string bytes, std::optional<std::string_view> contentType) {
  const auto charset =
      contentType ? http::contentTypeParameter(*contentType, "charset") : std::nullopt;
  // The match ignores case, so "ISO-8859-1" is converted too.
  if (!charset || (!boost::beast::iequals(*charset, "iso-8859-1") &&
                   !boost::beast::iequals(*charset, "latin1")))
    return bytes;
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    // Where char is signed, 0xE9 is negative and would pass the test below as ASCII.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      // A Latin-1 byte is its own code point, at most 0xFF, so two UTF-8 bytes suffice: 0xE9
      // becomes 0xC3 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

void refuseMalformedBody(const http::Request& request, const MappingError& error) {
  // The error names the member that failed by its path, and a map's keys are the peer's.
  log::server()->debug("Body of {} refused: {}", logSafe(request.path()), logSafe(error.what()));
  throw http::HttpError(http::Status::bad_request, "Request body malformed");
}

}  // namespace skiffline
