#include "server/http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection.hpp"
#include "util/exception_text.hpp"
#include "util/logging.hpp"

namespace skiffline::http {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a failed accept that closing a waiting connection could not help, we pause instead
// of spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// Below this a cap would lock out the very peers it is for.
constexpr std::size_t kMinConnectionCap = 16;

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

std::uint64_t descriptorSoftLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxConnections + kDescriptorReserve;
  return limit.rlim_cur;
}

std::string peerAddressOf(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

void logEnd(const char* what, std::exception_ptr error) {
  if (error) log::server()->error("{} ended with an error: {}", what, describeException(error));
}

}  // namespace

std::size_t connectionCapFor(std::uint64_t descriptorLimit) {
  const auto left = descriptorLimit > kDescriptorReserve ? descriptorLimit - kDescriptorReserve : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, kMinConnectionCap, kMaxConnections));
}

Server::Server(asio::any_io_executor executor, std::shared_ptr<detail::ServerShared> shared)
    : _acceptor(std::move(executor)), _shared(std::move(shared)) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::start(asio::any_io_executor executor, asio::ssl::context tls,
                                      std::string address, std::uint16_t port, Router router,
                                      ServerOptions options) {
  options.maxConnections =
      std::min(options.maxConnections, connectionCapFor(descriptorSoftLimit()));
  auto shared = std::make_shared<detail::ServerShared>(std::move(tls), std::move(router), options);
  std::shared_ptr<Server> server(new Server(executor, std::move(shared)));
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  auto& acceptor = server->_acceptor;
  acceptor.open(endpoint.protocol());
  // Lets a restarted program bind while old connections linger in TIME_WAIT; unlike
  // SO_REUSEPORT it never lets a second listener share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  server->_port = acceptor.local_endpoint().port();
  asio::co_spawn(executor, acceptLoop(server),
                 [](std::exception_ptr error) { logEnd("The accept loop", error); });
  return server;
}

void Server::stop() {
  boost::system::error_code ignored;
  _acceptor.close(ignored);
  // Copy: a connection removes itself from the set when its loop ends.
  std::vector<detail::Connection*> open(_shared->connections.begin(), _shared->connections.end());
  for (auto* connection : open) detail::abortConnection(*connection);
}

std::size_t Server::activeConnections() const {
  return _shared->activeConnections;
}

std::size_t Server::connectionsFrom(const std::string& address) const {
  const auto found = _shared->perAddress.find(address);
  return found == _shared->perAddress.end() ? 0 : found->second;
}

asio::awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self) {
  auto& acceptor = self->_acceptor;
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    // The cap keeps descriptors in reserve, but other processes share the system's table and
    // a lower limit may come from outside: room is made as at the cap.
    if (outOfDescriptors(ec) && detail::closeOldestWaitingConnection(*self->_shared)) continue;
    if (ec) {
      log::server()->warn("Accepting a connection failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto address = peerAddressOf(socket);
    const auto& perAddress = self->_shared->perAddress;
    if (const auto held = perAddress.find(address);
        held != perAddress.end() &&
        held->second >= self->_shared->options.maxConnectionsPerAddress) {
      log::server()->debug("Too many connections from {}; closing a new one at once", address);
      continue;  // the socket closes as it goes out of scope
    }
    if (self->_shared->activeConnections >= self->_shared->options.maxConnections &&
        !detail::closeOldestWaitingConnection(*self->_shared)) {
      log::server()->debug("Too many connections; closing a new one at once");
      continue;
    }
    self->spawnConnection(std::move(socket), std::move(address));
  }
  log::server()->debug("Stopped accepting connections");
}

void Server::spawnConnection(tcp::socket socket, std::string address) {
  boost::system::error_code ignored;
  // Answers are written whole; waiting for more bytes to batch them would only add latency.
  socket.set_option(tcp::no_delay(true), ignored);
  auto shared = _shared;
  ++shared->activeConnections;
  ++shared->perAddress[address];
  asio::co_spawn(_acceptor.get_executor(), detail::serveConnection(shared, std::move(socket)),
                 [shared, address = std::move(address)](std::exception_ptr error) {
                   --shared->activeConnections;
                   if (const auto it = shared->perAddress.find(address);
                       it != shared->perAddress.end() && --it->second == 0)
                     shared->perAddress.erase(it);
                   logEnd("A connection", error);
                 });
}

}  // namespace skiffline::http
