#pragma once

#include <string>
#include <string_view>

namespace skiffline {

// Text from peers (aliases, models, file names, error texts) as it may appear in a log line
// or an error message: control characters become \xNN, so a line feed or an escape sequence
// in a name cannot forge or garble lines of the log. Every other byte, UTF-8 included, stays.
std::string logSafe(std::string_view text);

}  // namespace skiffline
