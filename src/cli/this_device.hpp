#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/core_services.hpp"
#include "model/fingerprint.hpp"
#include "store/settings.hpp"

// What the terminal commands say about this device as they start, and about a start that failed.
namespace skiffline::cli {

struct ThisDevice {
  std::string alias;
  std::vector<std::string> addresses;  // IPv4, loopback and link-local left out
  std::uint16_t port = 0;
  Fingerprint fingerprint;  // shown in its short form
};

// Core thread, once the start has reported success.
boost::asio::awaitable<ThisDevice> describeThisDevice(CoreServices& core);

// "10.0.0.2, 192.168.1.4", or "no network address".
std::string addressesText(const std::vector<std::string>& addresses);

// Why the start failed, in one line that says what to do: a port in use, no permission to
// listen; never a source path.
std::string startFailureText(const std::exception_ptr& error);

// whyNotAnAlias: store/settings.hpp.
using skiffline::whyNotAnAlias;

}  // namespace skiffline::cli
