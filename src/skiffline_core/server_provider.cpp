/*
 * Starts one HTTPS server on a given executor and keeps its state for request handlers to read and
 * change through ServerUtils. Both controllers are created on first use and kept for the service's
 * lifetime; a start has them add their routes to one router, which is then moved into the server.
 * A successful start fills the state, and that filled state is what turns further starts away.
 */
#include "skiffline_core/server_provider.hpp"

#include <utility>

#include "skiffline_core/controller/receive_controller.hpp"
#include "skiffline_core/controller/send_controller.hpp"
#include "skiffline_core/http/server.hpp"
#include "skiffline_core/http/tls_context.hpp"
#include "skiffline_core/logging.hpp"
#include "skiffline_core/security_service.hpp"
#include "skiffline_core/util/core_context.hpp"
#include "skiffline_core/util/device_alias.hpp"
#include "skiffline_core/util/directories.hpp"
#include "skiffline_core/util/secure_random.hpp"

namespace skiffline {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The result is a view into the same characters, so it is valid no longer than the argument's
// text. In "  Ann \n" first is 2 and last is 4, which gives the 3 characters "Ann"; text of
// nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Never logged: whoever reads the log must not learn it.
std::string resolveShowToken(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  auto fromEnvironment = processEnvironment(kShowTokenVariable);
  if (fromEnvironment && !fromEnvironment->empty()) return *fromEnvironment;
  return newUuidV4();
}

}  // namespace

ServerService::ServerService(boost::asio::any_io_executor executor, ServerServiceOptions options)
    : _executor(std::move(executor)), _options(std::move(options)) {}

// Defined here, where both controller types are complete: the header only declares them, and
// unique_ptr needs the full type to delete.
ServerService::~ServerService() = default;

// The show token is resolved once, on the first call, so a random one stays the same however often
// the controller is asked for.
ReceiveController& ServerService::receiveController() {
  if (!_receiveController) {
    _receiveController = std::make_unique<ReceiveController>(
        _serverUtils, ReceiveSettings{
                          .executor = _executor,
                          .clock = _options.clock,
                          .showToken = resolveShowToken(_options.showToken),
                          .sessionIdleTimeout = _options.sessionIdleTimeout,
                          .firstUploadTimeout = _options.firstUploadTimeout,
                      });
  }
  return *_receiveController;
}

SendController& ServerService::sendController() {
  if (!_sendController) _sendController = std::make_unique<SendController>(_serverUtils, _executor);
  return *_sendController;
}

std::optional<ServerState> ServerService::startServer(std::string_view alias,
                                                      const StoredSecurityContext& securityContext,
                                                      std::uint16_t port) {
  if (_state) {
    log::server()->info("Server already running.");
    return std::nullopt;
  }
  const std::string servedAlias(trim(alias));
  const auto& fingerprint = securityContext.certificateHash;
  http::Router router;
  // Receive routes first: they are tried before the web-send ones.
  receiveController().installRoutes(router, servedAlias, fingerprint);
  sendController().installRoutes(router, servedAlias, fingerprint);

  log::server()->info("Starting server...");
  // A throw here or from the start below leaves _state empty, so a later call may try again; it
  // then reuses the controllers made above.
  auto tls = http::makeServerTlsContext(securityContext.privateKey, securityContext.certificate);
  auto server = http::Server::start(_executor, std::move(tls), _options.bindAddress, port,
                                    std::move(router), _options.http);
  // Stored before the loop can deliver the first request to a handler.
  _state = ServerState{
      .httpServer = server,
      .alias = servedAlias,
      .port = server->port(),
      .https = true,
  };
  log::server()->info("Server started. (Port: {}, HTTPS only)", server->port());
  return _state;
}

std::optional<ServerState> ServerService::startServerFromSettings() {
  return startServer(deviceAlias(), generateSecurityContext(), kServerPort);
}

// coreContext() finishes construction before the service does, so at exit the service is destroyed
// first, while its io_context still exists.
ServerService& serverService() {
  static ServerService service(coreContext().get_executor());
  return service;
}

}  // namespace skiffline
