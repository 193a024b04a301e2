/*
 * Draws a QR code as text, each character holding two modules, one above the other, with the
 * colours set and reset on every line.
 */
#include "cli/qr_text.hpp"

namespace skiffline::cli {
namespace {

// Black on bright white, then back to the terminal's own colours.
constexpr std::string_view kDarkOnLight = "\x1b[30;107m";
constexpr std::string_view kPlain = "\x1b[0m";

}  // namespace

std::string qrText(const QrCode& code) {
  const auto side = code.size() + 2 * kQrQuietZone;
  const auto dark = [&](std::size_t x, std::size_t y) {
    if (x < kQrQuietZone || y < kQrQuietZone) return false;
    x -= kQrQuietZone;
    y -= kQrQuietZone;
    return x < code.size() && y < code.size() && code.dark(x, y);
  };
  std::string text;
  for (std::size_t y = 0; y < side; y += 2) {
    text += kDarkOnLight;
    for (std::size_t x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      // The side of a QR code is odd, so on the last line y + 1 equals side: dark() finds that row
      // beyond the code and answers false, leaving the lower half light.
      const bool bottom = dark(x, y + 1);
      text += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    text += kPlain;
    text += '\n';
  }
  return text;
}

}  // namespace skiffline::cli
