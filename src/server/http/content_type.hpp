#pragma once

#include <optional>
#include <string_view>

namespace skiffline::http {

// The text without blanks and tabs at either end.
std::string_view trimBlanks(std::string_view text);

// The value of a content type's parameter ("charset" of "application/json; charset=latin1"),
// names compared without regard to case and quotes taken off the value; none when absent.
std::optional<std::string_view> contentTypeParameter(std::string_view contentType,
                                                     std::string_view name);

}  // namespace skiffline::http
