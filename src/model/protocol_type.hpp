#pragma once

#include "model/mapping/record_traits.hpp"

namespace skiffline {

// The protocol of a device's server. Its wire form is the value name.
SKIFFLINE_ENUM(ProtocolType, http, https)
// Only the exact text "http" asks for plain HTTP; anything else is taken as HTTPS.
SKIFFLINE_WIRE_FORM(ProtocolType, https)

}  // namespace skiffline
