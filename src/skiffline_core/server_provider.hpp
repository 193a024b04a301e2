#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "skiffline_core/http/server_options.hpp"
#include "skiffline_core/model/server_state.hpp"
#include "skiffline_core/model/stored_security_context.hpp"
#include "skiffline_core/server_utils.hpp"
#include "skiffline_core/util/clock.hpp"

namespace skiffline {

class ReceiveController;
class SendController;

// The port the server listens on.
inline constexpr std::uint16_t kServerPort = 53317;
// Every IPv4 interface.
inline constexpr std::string_view kServerBindAddress = "0.0.0.0";
// A session whose sender has gone quiet (no upload under way, none begun or ended for this
// long) is closed, so it cannot block every later transfer.
inline constexpr std::chrono::minutes kSessionIdleTimeout{10};
// A session whose sender has begun no upload this long after preparing it is closed too: a
// prepare alone must not hold the one session for the rest of the run.
inline constexpr std::chrono::minutes kFirstUploadTimeout{5};
// Where the show token comes from; unset, every run makes a random one.
inline constexpr std::string_view kShowTokenVariable = "SKIFFLINE_SHOW_TOKEN";

struct ServerServiceOptions {
  // Session time stamps and the idle time of a session.
  Clock* clock = &systemClock();
  // None: the environment variable kShowTokenVariable, or a random UUID when it is unset or
  // empty.
  std::optional<std::string> showToken{};
  std::chrono::steady_clock::duration sessionIdleTimeout = kSessionIdleTimeout;
  std::chrono::steady_clock::duration firstUploadTimeout = kFirstUploadTimeout;
  http::ServerOptions http{};
  // Tests and benchmarks listen on loopback only.
  std::string bindAddress{kServerBindAddress};
};

// The one HTTPS server of the process and its one current ServerState. Everything here
// runs on the executor it was given (the core thread).
class ServerService {
 public:
  explicit ServerService(boost::asio::any_io_executor executor, ServerServiceOptions options = {});
  ServerService(const ServerService&) = delete;
  ServerService& operator=(const ServerService&) = delete;
  ~ServerService();

  // Installs the receive routes, then the web-send routes, loads the context's key and
  // certificate and binds the port (0 picks a free one) before returning. Gives the new
  // state, or none (and logs "Server already running.") when a server runs already. A bind
  // or TLS failure throws and leaves the service not started.
  std::optional<ServerState> startServer(std::string_view alias,
                                         const StoredSecurityContext& securityContext,
                                         std::uint16_t port);
  // startServer with deviceAlias(), a newly generated security context and kServerPort.
  std::optional<ServerState> startServerFromSettings();

  ServerUtils& serverUtils() { return _serverUtils; }
  ReceiveController& receiveController();
  SendController& sendController();

 private:
  friend class ServerUtils;

  boost::asio::any_io_executor _executor;
  ServerServiceOptions _options;
  std::optional<ServerState> _state;
  ServerUtils _serverUtils{*this};
  std::unique_ptr<ReceiveController> _receiveController;
  std::unique_ptr<SendController> _sendController;
};

// The process-wide service, made on first use, on coreContext(). Core thread only.
ServerService& serverService();

}  // namespace skiffline
