#pragma once

#include <string>

namespace skiffline {

// This device's alias for the whole run. Set once by the controller's start, before the
// server starts; read by the server start (core thread) and the screen (GUI thread).
void setDeviceAlias(std::string alias);
std::string deviceAlias();

}  // namespace skiffline
