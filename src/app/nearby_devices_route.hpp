#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/device.hpp"
#include "server/server_service.hpp"

namespace skiffline {

// Where a process of this machine asks the Skiffline that holds the port which devices it has
// heard. Peers answer an announcement from this address at that port, so a `send` started
// beside a running receiver hears the answers to its own announcement only through it.
inline constexpr std::string_view kNearbyDevicesPath = "/local/nearby-devices";

// The route, for connections from this machine only: a peer calling it gets the answer of a
// route that is not there, as before.
class NearbyDevicesRoute : public RouteProvider {
 public:
  explicit NearbyDevicesRoute(std::function<std::vector<Device>()> heard)
      : _heard(std::move(heard)) {}
  void installRoutes(http::Router& router, const std::string& alias,
                     const std::string& fingerprint) override;

 private:
  std::function<std::vector<Device>()> _heard;
};

}  // namespace skiffline
