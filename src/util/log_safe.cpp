#include "util/log_safe.hpp"

namespace skiffline {

std::string logSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr unsigned char kDelete = 0x7f;
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstPrintable || byte == kDelete) {
      safe += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    } else {
      safe += c;
    }
  }
  return safe;
}

}  // namespace skiffline
