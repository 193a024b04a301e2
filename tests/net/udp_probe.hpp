#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

// Plain UDP sockets standing in for a peer, for tests that run inside a namespace loop.
namespace skiffline::test {

struct Datagram {
  std::string payload;
  std::string senderIp;
};

// A socket bound to address:port with address reuse; joined to `group` on `interfaceAddress`
// when both are given.
boost::asio::ip::udp::socket openProbe(const boost::asio::any_io_executor& executor,
                                       const std::string& address, std::uint16_t port,
                                       const std::string& group = {},
                                       const std::string& interfaceAddress = {});

// The next datagram on the socket, or nothing once `limit` has passed.
boost::asio::awaitable<std::optional<Datagram>> receiveOne(boost::asio::ip::udp::socket& socket,
                                                           std::chrono::milliseconds limit);

// Sends one datagram (broadcast allowed, multicast hops 1) from a fresh socket.
boost::asio::awaitable<void> sendOne(std::string payload, std::string address, std::uint16_t port);

}  // namespace skiffline::test
