#include "app/nearby_devices_route.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>

#include "model/mapping/mapping.hpp"
#include "server/http/http_error.hpp"
#include "server/http/router.hpp"
#include "server/server_utils.hpp"

namespace skiffline {
namespace {

bool fromThisMachine(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  return address.is_loopback();
}

}  // namespace

void NearbyDevicesRoute::installRoutes(http::Router& router, const std::string&,
                                       const std::string&) {
  router.post(std::string(kNearbyDevicesPath), [this](http::Request& request) {
    // The very answer the router gives for a path it does not know.
    if (!fromThisMachine(request.remoteIp()))
      throw http::HttpError(http::Status::not_found, "Route not found",
                            http::HttpError::Form::plainText);
    boost::json::array devices;
    for (const auto& device : _heard()) devices.push_back(toJson(device));
    return http::ready(ServerUtils::responseJson(http::Status::ok, std::move(devices)));
  });
}

}  // namespace skiffline
