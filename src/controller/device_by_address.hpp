#pragma once

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/file_sender.hpp"
#include "client/http_client.hpp"
#include "model/device.hpp"
#include "model/dto/register_dto.hpp"

// A device the user names by its address: one on another subnet or behind a VPN, whose
// announcements never reach us and which never hears ours. It is asked who it is (info) and
// told who we are (register), as an answered announcement would have told it.
namespace skiffline {

// Why a device named by its address could not be reached, in words for the user.
class DeviceUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks the device at `target` for its info (the version 2 route, the version 1 one where that
// is missing) and registers `self` with it. The device as the list shows it; throws
// DeviceUnreachable when it does not answer as a device does.
boost::asio::awaitable<Device> reachDeviceByAddress(HttpClient client, SendTarget target,
                                                    RegisterDto self);

}  // namespace skiffline
