#include "controller/device_by_address.hpp"

#include <optional>
#include <utility>

#include "model/dto/api_route_builder.hpp"
#include "model/dto/info_dto.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

constexpr unsigned kNotFound = 404;
constexpr std::string_view kVersion2 = "2.0";

Device probeOf(const SendTarget& target, std::string_view version) {
  return Device{.ip = target.address,
                .version = std::string(version),
                .port = target.port,
                .https = target.https};
}

std::string where(const SendTarget& target) {
  return target.address + ":" + std::to_string(target.port);
}

// The info answer, from the newest route the device has.
boost::asio::awaitable<std::pair<InfoDto, std::string>> askInfo(const HttpClient& client,
                                                                const SendTarget& target) {
  for (const auto version : {kVersion2, kFallbackProtocolVersion}) {
    std::optional<ClientResponse> answer;
    try {
      answer = co_await client.getJson(ApiRoute::info.target(probeOf(target, version)));
    } catch (const HttpClientError& error) {
      const auto& response = error.response();
      if (response && response->status == kNotFound && version == kVersion2) continue;
      if (response)
        throw DeviceUnreachable("The device at " + where(target) + " answered " +
                                std::to_string(response->status) +
                                ": it does not seem to run Skiffline or a compatible app.");
      throw DeviceUnreachable("No device answered at " + where(target) + " (" + error.what() +
                              "). Check the address, that the device runs Skiffline, and that "
                              "its firewall lets TCP port " +
                              std::to_string(target.port) + " in.");
    }
    try {
      if (!answer->json) throw std::runtime_error("no JSON");
      co_return std::pair{fromJson<InfoDto>(*answer->json), std::string(version)};
    } catch (const std::exception&) {
      throw DeviceUnreachable("The device at " + where(target) +
                              " answered, but not as Skiffline or a compatible app does.");
    }
  }
  throw DeviceUnreachable("The device at " + where(target) + " has no info route.");
}

}  // namespace

boost::asio::awaitable<Device> reachDeviceByAddress(HttpClient client, SendTarget target,
                                                    RegisterDto self) {
  auto [info, routeVersion] = co_await askInfo(client, target);
  if (!info.fingerprint || info.fingerprint->empty())
    throw DeviceUnreachable("The device at " + where(target) + " did not say who it is.");
  if (*info.fingerprint == self.fingerprint)
    throw DeviceUnreachable(where(target) + " is this device.");
  Device device{.ip = target.address,
                .version = routeVersion == kVersion2 ? info.version.value_or(routeVersion)
                                                     : routeVersion,
                .port = target.port,
                .https = target.https,
                .fingerprint = *info.fingerprint,
                .alias = info.alias,
                .deviceModel = info.deviceModel,
                .deviceType = info.deviceType.value_or(DeviceType::desktop),
                .download = info.download.value_or(false)};
  try {
    // So that it lists us too, as it would after hearing our announcement.
    co_await client.postJson(ApiRoute::register_.target(device), toJson(self));
  } catch (const std::exception& error) {
    // It answered who it is: it is listed, and can be sent to, even if it would not list us.
    log::multicast()->info("Registering with {} failed: {}", where(target), error.what());
  }
  co_return device;
}

}  // namespace skiffline
