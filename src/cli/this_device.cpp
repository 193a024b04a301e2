#include "cli/this_device.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "discovery/multicast_sockets.hpp"
#include "model/device.hpp"
#include "server/server_service.hpp"
#include "util/exception_text.hpp"

namespace skiffline::cli {

boost::asio::awaitable<ThisDevice> describeThisDevice(CoreServices& core) {
  // Awaited apart: this compiler destroys a temporary awaited inside a braced initializer
  // twice.
  auto addresses = co_await getLocalAddressList();
  ThisDevice device{.alias = core.values().deviceAlias,
                    .addresses = std::move(addresses),
                    .port = kServerPort,
                    .fingerprint = core.fingerprint()};
  if (const auto state = core.serverService().serverUtils().getStateOrNull())
    device.port = static_cast<std::uint16_t>(state->port);
  co_return device;
}

std::string addressesText(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "no network address";
  std::string text;
  for (const auto& address : addresses) text += (text.empty() ? "" : ", ") + address;
  return text;
}

// Rethrows the error to pick the wording by its type, so the pointer must hold an exception:
// rethrowing a null one is undefined behaviour.
std::string startFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    const auto port = std::to_string(kServerPort);
    if (e.code() == boost::asio::error::address_in_use)
      return "port " + port + " is in use: Skiffline may be running already (its window, " +
             "--headless or the systemd unit); stop it, then try again";
    if (e.code() == boost::asio::error::access_denied)
      return "no permission to listen on port " + port + ": " + e.code().message();
    // what() would add the source location.
    return "could not start: " + e.code().message();
  } catch (...) {
    return "could not start: " + describeException(error);
  }
}

}  // namespace skiffline::cli
