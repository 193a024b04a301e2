#include "model/dto/api_route_builder.hpp"

namespace skiffline {

namespace {
// Only this exact text selects the old paths; every other version is treated as current.
constexpr std::string_view kVersionOne = "1.0";
}  // namespace

std::string ApiRoute::target(const Device& device) const {
  std::string url = device.https ? "https" : "http";
  url += "://";
  url += device.ip;
  url += ':';
  url += std::to_string(device.port);
  url += device.version == kVersionOne ? _v1Path : _v2Path;
  return url;
}

std::string ApiRoute::toString() const {
  return "ApiRoute." + std::string(_name);
}

std::ostream& operator<<(std::ostream& out, const ApiRoute& route) {
  return out << route.toString();
}

}  // namespace skiffline
