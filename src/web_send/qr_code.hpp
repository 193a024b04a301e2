#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace skiffline {

// A QR code of a share link, as a square of modules (true: dark), without the quiet zone.
class QrCode {
 public:
  // Encodes `text` as 8-bit data at error-correction level M. Throws std::runtime_error when it
  // cannot (a text too long for any QR code).
  explicit QrCode(std::string_view text);

  std::size_t size() const { return _size; }
  bool dark(std::size_t x, std::size_t y) const { return _modules[y * _size + x]; }

 private:
  std::size_t _size = 0;
  std::vector<bool> _modules;
};

// The light modules a reader needs round a code.
inline constexpr std::size_t kQrQuietZone = 4;

}  // namespace skiffline
