#pragma once

#include "model/mapping/record_traits.hpp"

namespace skiffline {

// The kind of a device. Its wire form is the value name.
SKIFFLINE_ENUM(DeviceType, mobile, desktop, web, headless, server)
// Kinds we do not know (a newer peer, a typo, "Desktop") are shown as desktops rather
// than making the whole message unreadable.
SKIFFLINE_WIRE_FORM(DeviceType, desktop)

}  // namespace skiffline
