#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "model/state/server_state.hpp"
#include "model/state/stored_security_context.hpp"
#include "security/security_service.hpp"
#include "server/http/router.hpp"
#include "server/http/server_options.hpp"
#include "server/server_utils.hpp"
#include "util/process_values.hpp"

namespace skiffline {

namespace http {
class Server;
}

// The port the server listens on.
inline constexpr std::uint16_t kServerPort = 53317;
// Every IPv4 interface.
inline constexpr std::string_view kServerBindAddress = "0.0.0.0";

struct ServerServiceOptions {
  http::ServerOptions http{};
  // Tests and benchmarks listen on loopback only.
  std::string bindAddress{kServerBindAddress};
  // Makes the server's security context at each start (the process may have it made ahead).
  std::function<StoredSecurityContext()> makeSecurityContext = [] {
    return generateSecurityContext();
  };
};

// Whoever serves routes on the server (the receive side, the browser download side). Routes
// are installed when the server starts, with the alias it serves and its fingerprint.
class RouteProvider {
 public:
  virtual ~RouteProvider() = default;
  virtual void installRoutes(http::Router& router, const std::string& alias,
                             const std::string& fingerprint) = 0;
};

// The one HTTPS server of the process and its one current ServerState. Everything here
// runs on the executor it was given (the core thread).
class ServerService {
 public:
  ServerService(boost::asio::any_io_executor executor, const ProcessValues& values,
                ServerServiceOptions options = {});
  ServerService(const ServerService&) = delete;
  ServerService& operator=(const ServerService&) = delete;
  ~ServerService();

  // Adds a provider whose routes the start installs, after those of the providers added
  // before it (which are therefore tried first). The provider must outlive the server.
  void addRoutes(RouteProvider& provider);

  // Installs the providers' routes, loads the context's key and certificate and binds the
  // port (0 picks a free one) before returning. Gives the new state, or none (and logs
  // "Server already running.") when a server runs already. A bind or TLS failure throws and
  // leaves the service not started.
  std::optional<ServerState> startServer(std::string_view alias,
                                         const StoredSecurityContext& securityContext,
                                         std::uint16_t port);
  // startServer with the process's deviceAlias, a newly generated security context and
  // kServerPort.
  std::optional<ServerState> startServerFromSettings();

  // Stops the server: it accepts no more connections and closes those open, so the handlers
  // under way see their next read or write fail (an upload then removes its partial file).
  // Completes once the last connection has ended, or after `grace` at most. Does nothing
  // when no server runs. On the core thread.
  boost::asio::awaitable<void> stopServer(std::chrono::steady_clock::duration grace);

  // The state accessors and the answer helpers.
  ServerUtils& serverUtils() { return _serverUtils; }
  // The running server; null before the start and after the stop.
  const std::shared_ptr<http::Server>& httpServer() const { return _server; }

 private:
  boost::asio::any_io_executor _executor;
  const ProcessValues& _values;
  ServerServiceOptions _options;
  ServerUtils _serverUtils;
  std::vector<RouteProvider*> _routeProviders;
  std::shared_ptr<http::Server> _server;
};

}  // namespace skiffline
