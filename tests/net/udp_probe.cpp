/*
 * Opens, reads and writes IPv4 UDP sockets for tests that act as the peer. receiveOne() waits on a
 * socket such as openProbe() returns, while sendOne() opens its own and closes it when done.
 */
#include "udp_probe.hpp"

#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffline::test {

namespace asio = boost::asio;
using asio::ip::udp;

udp::socket openProbe(const asio::any_io_executor& executor, const std::string& address,
                      std::uint16_t port, const std::string& group,
                      const std::string& interfaceAddress) {
  udp::socket socket(executor, udp::v4());
  // Takes effect only when set before bind(); it lets the probe share its port with other sockets
  // that set it too.
  socket.set_option(udp::socket::reuse_address(true));
  socket.bind(udp::endpoint(asio::ip::make_address_v4(address), port));
  if (!group.empty()) {
    // Names the interface to join on, which would otherwise be the system's choice.
    socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(group),
                                                      asio::ip::make_address_v4(interfaceAddress)));
  }
  return socket;
}

asio::awaitable<std::optional<Datagram>> receiveOne(udp::socket& socket,
                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Larger than any UDP datagram can be, so none is cut short.
  std::vector<char> buffer(65536);
  udp::endpoint sender;
  asio::steady_timer timer(socket.get_executor(), limit);
  // The first operation to succeed cancels the other. Index 0 is the receive, whose value is the
  // byte count; index 1 means the time ran out.
  auto outcome =
      co_await (socket.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return Datagram{std::string(buffer.data(), std::get<0>(outcome)),
                     sender.address().to_string()};
}

asio::awaitable<void> sendOne(std::string payload, std::string address, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor, udp::v4());
  // Without this option the system refuses to send to a broadcast address.
  socket.set_option(udp::socket::broadcast(true));
  socket.set_option(asio::ip::multicast::hops(1));
  co_await socket.async_send_to(asio::buffer(payload),
                                udp::endpoint(asio::ip::make_address_v4(address), port),
                                asio::use_awaitable);
}

}  // namespace skiffline::test
