#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/device.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/server_service.hpp"
#include "server/server_utils.hpp"
#include "util/clock.hpp"
#include "util/interval_gate.hpp"
#include "util/single_listener_channel.hpp"

namespace skiffline {

// A peer's register calls are published (and logged) at most once in this time, as ours are
// made at most once per peer in it; the calls in between are answered all the same.
inline constexpr std::chrono::seconds kRegisterInterval{2};
// Addresses whose register call was published within kRegisterInterval that are remembered;
// past it, new ones are answered but not published until older ones age out.
inline constexpr std::size_t kMaxRegisteringAddresses = 1024;

// The register route, under /api/skiffline/v1/ and /v2/: a peer that found us tells who it is
// over HTTPS, and is answered as info answers. The devices it describes go where discovery's
// own datagrams go.
class RegisterRoute final : public RouteProvider {
 public:
  // `discovered`: the discovery channel; `serverUtils` describes this device as served.
  RegisterRoute(ServerUtils& serverUtils, SingleListenerChannel<Device>& discovered,
                Clock& clock = systemClock());

  void installRoutes(http::Router& router, const std::string& alias,
                     const std::string& fingerprint) override;

 private:
  boost::asio::awaitable<http::Response> answer(http::Request& request, const std::string& alias,
                                                const std::string& fingerprint);

  ServerUtils& _serverUtils;
  SingleListenerChannel<Device>& _discovered;
  IntervalGate _gate;
};

}  // namespace skiffline
