#include "web_send/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace skiffline {
namespace {

struct FreeQrCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrCode::QrCode(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, FreeQrCode> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
  if (!code) throw std::runtime_error(std::string("Cannot make a QR code: ") + std::strerror(errno));
  _size = static_cast<std::size_t>(code->width);
  _modules.resize(_size * _size);
  // Bit 0 of each byte is the module's colour; the other bits say how it was made.
  for (std::size_t i = 0; i < _modules.size(); ++i) _modules[i] = (code->data[i] & 1U) != 0;
}

}  // namespace skiffline
