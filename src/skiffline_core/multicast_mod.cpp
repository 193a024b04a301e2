/*
 * Sends and receives discovery datagrams over IPv4 UDP. Both directions take the machine's
 * addresses from an interface lister, drop loopback and link-local ones, and open their sockets
 * with the same options. Sending goes to the multicast group first and, after a pause, to a
 * broadcast address derived from each local address, giving up quietly at the first failure.
 * Receiving opens one socket per local address, starts a loop on each and returns while those
 * loops go on handing datagrams to the callback.
 */
#include "skiffline_core/multicast_mod.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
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

#include "skiffline_core/logging.hpp"

namespace skiffline {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using IfAddrsPtr = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// Copies out of the sockaddr instead of casting, which avoids alignment and aliasing trouble. The
// IPv4 constructor takes a host-order integer, hence ntohl; the IPv6 bytes stay in network order.
// Other families and a null pointer give nullopt.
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

bool isLoopbackOrLinkLocal(const asio::ip::address& address) {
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
  // Has to be set before bind, since the listening sockets of several local addresses share one
  // port.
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
  // One buffer serves every receive; the callback gets its own string and returns before the next
  // datagram is read.
  std::vector<char> buffer(kMaxDatagramSize);
  udp::endpoint sender;
  for (;;) {
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kNoThrow);
    if (ec) {
      // Closing the socket cancels the pending receive with this error, so it counts as a normal
      // end and is not logged.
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

// Completion handler of each spawned loop. An exception that left the coroutine arrives here as a
// pointer and has to be rethrown to read its message.
void logReceiveLoopEnd(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::multicast()->debug("Listening socket failed: {}", e.what());
  }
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
  // The system lists one entry per address, so entries are merged by name: a packet, an IPv4 and
  // an IPv6 entry with the same name become one interface with two addresses. An interface without
  // a usable address stays in the list, with none.
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const NetworkInterface& known) { return known.name == name; });
    if (found == interfaces.end()) {
      interfaces.push_back({name, {}});
      found = std::prev(interfaces.end());
    }
    if (auto address = addressOf(entry->ifa_addr)) found->addresses.push_back(*address);
  }
  return interfaces;
}

std::vector<NetworkInterface> withoutLoopbackAndLinkLocal(
    std::vector<NetworkInterface> interfaces) {
  for (auto& networkInterface : interfaces) {
    std::erase_if(networkInterface.addresses, isLoopbackOrLinkLocal);
  }
  // Runs after the addresses are filtered, so it also removes interfaces whose addresses were all
  // dropped above.
  std::erase_if(interfaces, [](const NetworkInterface& i) { return i.addresses.empty(); });
  return interfaces;
}

std::string broadcastAddressOf(std::string_view ipv4) {
  const auto lastDot = ipv4.rfind('.');
  return std::string(ipv4.substr(0, lastDot == std::string_view::npos ? 0 : lastDot + 1)) + "255";
}

// Takes the lister by value so the coroutine frame owns it. An exception from listing reaches the
// awaiting caller.
asio::awaitable<std::vector<std::string>> getLocalAddressList(InterfaceLister lister) {
  std::vector<std::string> addresses;
  for (const auto& networkInterface : withoutLoopbackAndLinkLocal(listInterfaces(lister))) {
    for (const auto& address : networkInterface.addresses) {
      if (address.is_v4()) addresses.push_back(address.to_string());
    }
  }
  co_return addresses;
}

asio::awaitable<void> sendBoardcast(std::string payload, InterfaceLister lister) {
  // Announcing is best effort: no failure here is worth a word to anyone.
  try {
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    // Port 0 lets the system choose a free local port; only the destination uses the discovery
    // port.
    openDiscoverySocket(socket, 0, ec);
    if (ec) co_return;

    auto [groupError, groupSent] =
        co_await socket.async_send_to(asio::buffer(payload), groupEndpoint(), kNoThrow);
    if (groupError) co_return;

    asio::steady_timer pause(executor, kGroupToBroadcastPause);
    auto [pauseError] = co_await pause.async_wait(kNoThrow);
    if (pauseError) co_return;

    const auto addresses = co_await getLocalAddressList(std::move(lister));
    for (const auto& address : addresses) {
      const auto target = asio::ip::make_address_v4(broadcastAddressOf(address), ec);
      if (ec) co_return;
      auto [sendError, sent] = co_await socket.async_send_to(
          asio::buffer(payload), udp::endpoint(target, kMulticastPort), kNoThrow);
      if (sendError) co_return;
    }
  } catch (const std::exception&) {
    // Interfaces could not be listed: the remaining sends are skipped like any failure.
  }
}

asio::awaitable<void> receiveBoardcast(DatagramCallback callback, InterfaceLister lister) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<NetworkInterface> interfaces;
  try {
    interfaces = withoutLoopbackAndLinkLocal(listInterfaces(lister));
  } catch (const std::exception&) {
    // Nothing to listen on; the device still hears peers that register over HTTPS.
    co_return;
  }
  for (const auto& networkInterface : interfaces) {
    for (const auto& address : networkInterface.addresses) {
      if (!address.is_v4()) continue;
      udp::socket socket(executor);
      boost::system::error_code ec;
      openDiscoverySocket(socket, kMulticastPort, ec);
      if (!ec) {
        const auto group = asio::ip::make_address_v4(kMulticastGroup);
        // Joining names the local address, so the group is received on that address's interface; a
        // machine with two usable IPv4 addresses gets two sockets.
        socket.set_option(asio::ip::multicast::join_group(group, address.to_v4()), ec);
      }
      if (ec) continue;  // e.g. the port is taken without address reuse; skip this address
      // The socket moves into the loop's frame and each loop gets its own copy of the callback, so
      // the loops can outlive this coroutine.
      asio::co_spawn(executor, receiveLoop(std::move(socket), callback), logReceiveLoopEnd);
    }
  }
}

}  // namespace skiffline
