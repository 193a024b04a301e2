#include "discovery/register_route.hpp"

#include <utility>

#include "model/dto/api_route_builder.hpp"
#include "model/dto/register_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "server/http/http_error.hpp"
#include "server/json_body.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {

using http::HttpError;
using http::Status;

RegisterRoute::RegisterRoute(ServerUtils& serverUtils, SingleListenerChannel<Device>& discovered,
                             Clock& clock)
    : _serverUtils(serverUtils),
      _discovered(discovered),
      _gate(clock, kRegisterInterval, kMaxRegisteringAddresses) {}

void RegisterRoute::installRoutes(http::Router& router, const std::string& alias,
                                  const std::string& fingerprint) {
  // Runs only while the router (and with it these captures) exists.
  auto registration = [this, alias, fingerprint](http::Request& request) {
    return answer(request, alias, fingerprint);
  };
  router.post(std::string(ApiRoute::register_.path(ApiVersion::v1)), registration);
  router.post(std::string(ApiRoute::register_.path(ApiVersion::v2)), registration);
}

boost::asio::awaitable<http::Response> RegisterRoute::answer(http::Request& request,
                                                             const std::string& alias,
                                                             const std::string& fingerprint) {
  const auto dto = co_await readJsonBody<RegisterDto>(request);
  if (dto.fingerprint == fingerprint)
    throw HttpError(Status::precondition_failed, "Self-discovered");

  // A peer calling again within the interval gets its answer as always; the device it
  // describes was published a moment ago, so publishing and logging it again only lets one
  // peer flood the list and the log.
  auto device = toDevice(dto, RequestExt::ip(request));
  if (_gate.admit(device.ip)) {
    log::receive()->info("[DISCOVER/TCP] Received \"/register\" HTTP request: {} ({})",
                         logSafe(device.alias), device.ip);
    _discovered.add(std::move(device));
  }
  co_return ServerUtils::responseJson(
      Status::ok, toJson(_serverUtils.describeServed(alias, fingerprint).toInfoDto()));
}

}  // namespace skiffline
