/*
 * Joins OpenSSL's queued errors into text, oldest first, for use in exception messages.
 */
#include "util/openssl_error.hpp"

#include <array>

#include <openssl/err.h>

namespace skiffline {
namespace {
// OpenSSL documents 256 bytes as enough for any message of ERR_error_string_n.
constexpr std::size_t kErrorTextSize = 256;
}  // namespace

std::string takeOpenSslErrors() {
  std::string text;
  // ERR_get_error removes the entry it returns; 0 means the queue is empty.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, kErrorTextSize> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text.empty() ? std::string("none") : text;
}

// Errors taken from the queue before this runs are missing from the message.
OpenSslError::OpenSslError(std::string_view what)
    : std::runtime_error(std::string(what) + ": " + takeOpenSslErrors()) {}

}  // namespace skiffline
