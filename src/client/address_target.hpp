#pragma once

#include <optional>
#include <string>

#include "client/file_sender.hpp"

namespace skiffline {

// A device named by its address: "10.0.0.5", "10.0.0.5:53318", "fe80::1", "[fe80::1]:53318";
// the port is 53317 when none is given. None when the text is no address.
std::optional<SendTarget> addressTarget(const std::string& text);

}  // namespace skiffline
