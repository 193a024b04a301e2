#include "discovery/multicast_sockets.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/exception_text.hpp"
#include "util/logging.hpp"

namespace skiffline {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using IfAddrsPtr = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

std::optional<asio::ip::address> addressOf(const sockaddr* socketAddress) {
  if (socketAddress == nullptr) return std::nullopt;
  if (socketAddress->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, socketAddress, sizeof v4);
    return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (socketAddress->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, socketAddress, sizeof v6);
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

// The number of leading one bits of an IPv4 netmask.
std::optional<unsigned> prefixLengthOf(const sockaddr* netmask) {
  if (netmask == nullptr || netmask->sa_family != AF_INET) return std::nullopt;
  sockaddr_in v4{};
  std::memcpy(&v4, netmask, sizeof v4);
  return static_cast<unsigned>(std::popcount(ntohl(v4.sin_addr.s_addr)));
}

bool isLoopbackOrLinkLocal(const InterfaceAddress& interfaceAddress) {
  const auto& address = interfaceAddress.address;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254);
  }
  const auto v6 = address.to_v6();
  return v6.is_loopback() || v6.is_link_local();
}

// The options every discovery socket carries, sending or listening alike.
void openDiscoverySocket(udp::socket& socket, std::uint16_t port, boost::system::error_code& ec) {
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(kMulticastTimeToLive), ec);
  if (!ec) socket.set_option(udp::socket::broadcast(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
}

udp::endpoint groupEndpoint() {
  return udp::endpoint(asio::ip::make_address_v4(kMulticastGroup), kMulticastPort);
}

// Owns its socket for as long as it listens; ends when the socket is closed or fails.
asio::awaitable<void> receiveLoop(udp::socket socket, DatagramCallback callback) {
  std::vector<char> buffer(kMaxDatagramSize);
  udp::endpoint sender;
  for (;;) {
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kNoThrow);
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        log::multicast()->debug("Listening socket stopped: {}", ec.message());
      }
      co_return;
    }
    try {
      callback(std::string(buffer.data(), size), sender.address().to_string());
    } catch (const std::exception& e) {
      // One bad datagram must not silence the socket for the rest of the run.
      log::multicast()->debug("Datagram callback failed: {}", e.what());
    }
  }
}

void logReceiveLoopEnd(std::exception_ptr failure) {
  if (failure) log::multicast()->debug("Listening socket failed: {}", describeException(failure));
}

// An empty lister means "the system's": a caller that forwards an unset one must not
// silently lose discovery.
std::vector<NetworkInterface> listInterfaces(const InterfaceLister& lister) {
  return lister ? lister() : listSystemInterfaces();
}

}  // namespace

std::vector<NetworkInterface> listSystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    throw std::system_error(errno, std::generic_category(), "getifaddrs");
  }
  const IfAddrsPtr list(raw, &freeifaddrs);
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const NetworkInterface& known) { return known.name == name; });
    if (found == interfaces.end()) {
      interfaces.push_back({name, {}});
      found = std::prev(interfaces.end());
    }
    if (auto address = addressOf(entry->ifa_addr))
      found->addresses.emplace_back(
          *address, address->is_v4() ? prefixLengthOf(entry->ifa_netmask) : std::nullopt);
  }
  return interfaces;
}

std::vector<NetworkInterface> withoutLoopbackAndLinkLocal(
    std::vector<NetworkInterface> interfaces) {
  for (auto& networkInterface : interfaces) {
    std::erase_if(networkInterface.addresses, isLoopbackOrLinkLocal);
  }
  std::erase_if(interfaces, [](const NetworkInterface& i) { return i.addresses.empty(); });
  return interfaces;
}

std::optional<asio::ip::address_v4> broadcastAddressOf(const InterfaceAddress& address) {
  if (!address.address.is_v4()) return std::nullopt;
  const unsigned prefix = address.prefixLength.value_or(kAssumedPrefixLength);
  if (prefix >= 31) return std::nullopt;
  const std::uint32_t hostBits = prefix == 0 ? ~0u : (~0u >> prefix);
  return asio::ip::address_v4(address.address.to_v4().to_uint() | hostBits);
}

asio::awaitable<std::vector<std::string>> getLocalAddressList(InterfaceLister lister) {
  std::vector<std::string> addresses;
  for (const auto& networkInterface : withoutLoopbackAndLinkLocal(listInterfaces(lister))) {
    for (const auto& address : networkInterface.addresses) {
      if (address.address.is_v4()) addresses.push_back(address.address.to_string());
    }
  }
  co_return addresses;
}

asio::awaitable<void> sendBroadcast(std::string payload, InterfaceLister lister) {
  // Announcing is best effort: no failure here is worth a word to anyone.
  try {
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    openDiscoverySocket(socket, 0, ec);
    if (ec) co_return;

    auto [groupError, groupSent] =
        co_await socket.async_send_to(asio::buffer(payload), groupEndpoint(), kNoThrow);
    if (groupError) log::multicast()->debug("Group send failed: {}", groupError.message());

    asio::steady_timer pause(executor, kGroupToBroadcastPause);
    auto [pauseError] = co_await pause.async_wait(kNoThrow);
    if (pauseError) co_return;

    // Each interface gets its copy whatever became of the others: one that is down or
    // refuses must not silence the rest.
    for (const auto& networkInterface : withoutLoopbackAndLinkLocal(listInterfaces(lister))) {
      for (const auto& address : networkInterface.addresses) {
        const auto target = broadcastAddressOf(address);
        if (!target) continue;
        auto [sendError, sent] = co_await socket.async_send_to(
            asio::buffer(payload), udp::endpoint(*target, kMulticastPort), kNoThrow);
        if (sendError) {
          log::multicast()->debug("Broadcast to {} failed: {}", target->to_string(),
                                  sendError.message());
        }
      }
    }
  } catch (const std::exception&) {
    // Interfaces could not be listed: the remaining sends are skipped like any failure.
  }
}

asio::awaitable<void> receiveBroadcast(DatagramCallback callback, InterfaceLister lister) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<NetworkInterface> interfaces;
  try {
    interfaces = withoutLoopbackAndLinkLocal(listInterfaces(lister));
  } catch (const std::exception&) {
    // Nothing to listen on; the device still hears peers that register over HTTPS.
    co_return;
  }
  for (const auto& networkInterface : interfaces) {
    for (const auto& interfaceAddress : networkInterface.addresses) {
      const auto& address = interfaceAddress.address;
      if (!address.is_v4()) continue;
      udp::socket socket(executor);
      boost::system::error_code ec;
      openDiscoverySocket(socket, kMulticastPort, ec);
      if (!ec) {
        const auto group = asio::ip::make_address_v4(kMulticastGroup);
        socket.set_option(asio::ip::multicast::join_group(group, address.to_v4()), ec);
      }
      if (ec) continue;  // e.g. the port is taken without address reuse; skip this address
      asio::co_spawn(executor, receiveLoop(std::move(socket), callback), logReceiveLoopEnd);
    }
  }
}

}  // namespace skiffline
