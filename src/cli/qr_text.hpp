#pragma once

#include <string>

#include "web_send/qr_code.hpp"

namespace skiffline::cli {

// The code drawn for a terminal, two rows of modules to a line with the half-block characters,
// dark on a light ground whatever the terminal's colours, with its quiet zone.
std::string qrText(const QrCode& code);

}  // namespace skiffline::cli
