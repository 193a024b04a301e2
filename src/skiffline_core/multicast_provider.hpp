#pragma once

#include "skiffline_core/model/device.hpp"
#include "skiffline_core/util/single_listener_channel.hpp"

namespace skiffline {

// Every device heard of, whether by a discovery datagram or by a register request to
// our server, goes into this one channel; the nearby-device list is its only listener.
// Core thread only.
SingleListenerChannel<Device>& streamController();

}  // namespace skiffline
