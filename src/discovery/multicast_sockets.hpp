#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

// The socket side of discovery: it only moves bytes. Decoding announcements and deciding
// what to do with them belongs to the multicast service.
namespace skiffline {

inline constexpr std::string_view kMulticastGroup = "224.0.0.167";
inline constexpr std::uint16_t kMulticastPort = 53317;
// Gives the group datagram a head start before the broadcast copies of the same payload.
inline constexpr std::chrono::milliseconds kGroupToBroadcastPause{10};
// Announcements must never leave the local network.
inline constexpr int kMulticastTimeToLive = 1;
// Large enough for any UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagramSize = 65536;

// One address of an interface, with the length of its network's prefix when known.
struct InterfaceAddress {
  InterfaceAddress(boost::asio::ip::address address,  // NOLINT: a bare address reads as one
                   std::optional<unsigned> prefixLength = std::nullopt)
      : address(std::move(address)), prefixLength(prefixLength) {}

  boost::asio::ip::address address;
  std::optional<unsigned> prefixLength;
};

// One network interface with its addresses, in the order the system lists them.
struct NetworkInterface {
  std::string name;
  std::vector<InterfaceAddress> addresses;
};

// Lists the interfaces of the calling thread's network namespace. Replaceable so that
// tests can describe a machine without having one; an empty one means the system's.
using InterfaceLister = std::function<std::vector<NetworkInterface>()>;

// The system's interfaces from getifaddrs, grouped by interface in order of first
// appearance, addresses in system order; throws std::system_error when listing fails.
std::vector<NetworkInterface> listSystemInterfaces();

// Leaves out loopback (127/8, ::1) and link-local (169.254/16, fe80::/10) addresses, and
// interfaces left with no address.
std::vector<NetworkInterface> withoutLoopbackAndLinkLocal(std::vector<NetworkInterface> interfaces);

// The prefix length taken for an IPv4 address whose netmask is not known.
inline constexpr unsigned kAssumedPrefixLength = 24;

// The broadcast address of an IPv4 address's network: 192.168.1.20/24 -> 192.168.1.255,
// 10.0.0.7/16 -> 10.0.255.255. None for a /31 or /32 network, which has no broadcast address.
// With no known prefix, the last dotted part is replaced by 255.
std::optional<boost::asio::ip::address_v4> broadcastAddressOf(const InterfaceAddress& address);

// The dotted IPv4 addresses of the machine, loopback and link-local left out, system order.
boost::asio::awaitable<std::vector<std::string>> getLocalAddressList(
    InterfaceLister lister = listSystemInterfaces);

// Sends the payload to the group, then (after the pause) to the broadcast address of every
// local IPv4 address. Never fails: a send that fails is skipped and the others go on.
boost::asio::awaitable<void> sendBroadcast(std::string payload,
                                           InterfaceLister lister = listSystemInterfaces);

using DatagramCallback = std::function<void(std::string payload, std::string senderIp)>;

// Opens one listening socket per local IPv4 address (joined to the group on it) and
// completes once every address has been tried; addresses that fail are skipped. The
// sockets then listen for as long as the calling executor's io_context runs, each owned by
// its own receive loop, and call the callback once per datagram. The callback must not
// block: whatever it wants to wait for, it starts and leaves running.
boost::asio::awaitable<void> receiveBroadcast(DatagramCallback callback,
                                              InterfaceLister lister = listSystemInterfaces);

}  // namespace skiffline
