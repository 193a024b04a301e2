#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace skiffline {

// A failed OpenSSL call. The message is what we tried, followed by OpenSSL's own error
// text for every entry of its (thread-local) error queue, which this drains.
class OpenSslError : public std::runtime_error {
 public:
  explicit OpenSslError(std::string_view what);
};

// Drains the calling thread's OpenSSL error queue into one line ("none" when empty).
std::string takeOpenSslErrors();

}  // namespace skiffline
