#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/http/router.hpp"
#include "server/http/server_options.hpp"

namespace skiffline::http {

namespace detail {
struct ServerShared;
}

// The HTTPS listener. Everything it does runs on the executor given to start(), which must be
// driven by one thread: no state here is guarded by locks.
class Server {
 public:
  // Binds `address`:`port` now (port 0 picks a free one) and accepts from then on. Throws
  // boost::system::system_error when the bind fails, e.g. when the port is in use; the port is
  // never shared with another listener.
  static std::shared_ptr<Server> start(asio::any_io_executor executor, asio::ssl::context tls,
                                       std::string address, std::uint16_t port, Router router,
                                       ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The bound port; safe to read from any thread.
  std::uint16_t port() const { return _port; }
  // Stops listening and closes every connection: the headless mode does on SIGTERM, tests do.
  // Call it on the server's executor.
  void stop();
  // Connections accepted and not yet finished. Call it on the server's executor.
  std::size_t activeConnections() const;
  // Of those, the ones from `address`. Call it on the server's executor.
  std::size_t connectionsFrom(const std::string& address) const;

 private:
  Server(asio::any_io_executor executor, std::shared_ptr<detail::ServerShared> shared);
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  void spawnConnection(asio::ip::tcp::socket socket, std::string address);

  asio::ip::tcp::acceptor _acceptor;
  std::shared_ptr<detail::ServerShared> _shared;
  std::uint16_t _port = 0;
};

}  // namespace skiffline::http
