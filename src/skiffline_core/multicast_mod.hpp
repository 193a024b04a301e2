#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

// The socket side of discovery: it only moves bytes. Decoding announcements and deciding
// what to do with them belongs to the multicast provider.
namespace skiffline {

inline constexpr std::string_view kMulticastGroup = "224.0.0.167";
inline constexpr std::uint16_t kMulticastPort = 53317;
// Gives the group datagram a head start before the broadcast copies of the same payload.
inline constexpr std::chrono::milliseconds kGroupToBroadcastPause{10};
// Announcements must never leave the local network.
inline constexpr int kMulticastTimeToLive = 1;
// Large enough for any UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagramSize = 65536;

// One network interface with its addresses, in the order the system lists them.
struct NetworkInterface {
  std::string name;
  std::vector<boost::asio::ip::address> addresses;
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

// "192.168.1.20" -> "192.168.1.255": the last dotted part replaced, whatever the real mask.
std::string broadcastAddressOf(std::string_view ipv4);

// The dotted IPv4 addresses of the machine, loopback and link-local left out, system order.
boost::asio::awaitable<std::vector<std::string>> getLocalAddressList(
    InterfaceLister lister = listSystemInterfaces);

// Sends the payload to the group, then (after the pause) to the ".255" form of every local
// address. Never fails: the first failure ends the routine quietly.
boost::asio::awaitable<void> sendBoardcast(std::string payload,
                                           InterfaceLister lister = listSystemInterfaces);

using DatagramCallback = std::function<void(std::string payload, std::string senderIp)>;

// Opens one listening socket per local IPv4 address (joined to the group on it) and
// completes once every address has been tried; addresses that fail are skipped. The
// sockets then listen for as long as the calling executor's io_context runs, each owned by
// its own receive loop, and call the callback once per datagram. The callback must not
// block: whatever it wants to wait for, it starts and leaves running.
boost::asio::awaitable<void> receiveBoardcast(DatagramCallback callback,
                                              InterfaceLister lister = listSystemInterfaces);

}  // namespace skiffline
