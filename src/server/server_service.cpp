#include "server/server_service.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "security/security_service.hpp"
#include "server/http/server.hpp"
#include "server/http/tls_context.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// How often a stop looks whether the last connection has ended. Closing a connection ends its
// loop within a turn or two, so the first look usually finds none left.
constexpr std::chrono::milliseconds kStopPollInterval{10};

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

ServerService::ServerService(boost::asio::any_io_executor executor, const ProcessValues& values,
                             ServerServiceOptions options)
    : _executor(std::move(executor)),
      _values(values),
      _options(std::move(options)) {}

ServerService::~ServerService() = default;

void ServerService::addRoutes(RouteProvider& provider) {
  _routeProviders.push_back(&provider);
}

std::optional<ServerState> ServerService::startServer(std::string_view alias,
                                                      const StoredSecurityContext& securityContext,
                                                      std::uint16_t port) {
  if (_server) {
    log::server()->info("Server already running.");
    return std::nullopt;
  }
  const std::string servedAlias(trim(alias));
  const auto& fingerprint = securityContext.certificateHash;
  http::Router router;
  for (auto* provider : _routeProviders) provider->installRoutes(router, servedAlias, fingerprint);

  log::server()->info("Starting server...");
  auto tls = http::makeServerTlsContext(securityContext.privateKey, securityContext.certificate);
  _server = http::Server::start(_executor, std::move(tls), _options.bindAddress, port,
                               std::move(router), _options.http);
  _serverUtils.countConnectionsWith([this](const std::string& ip) -> std::size_t {
    return _server ? _server->connectionsFrom(ip) : 0;
  });
  // Stored before the loop can deliver the first request to a handler.
  _serverUtils.served(ServerState{.alias = servedAlias, .port = _server->port(), .https = true});
  log::server()->info("Server started. (Port: {}, HTTPS only)", _server->port());
  return _serverUtils.getStateOrNull();
}

boost::asio::awaitable<void> ServerService::stopServer(std::chrono::steady_clock::duration grace) {
  if (!_server) co_return;
  const auto server = _server;
  log::server()->info("Stopping server...");
  server->stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  boost::asio::steady_timer pause(_executor);
  while (server->activeConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(kStopPollInterval);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (const auto left = server->activeConnections(); left > 0) {
    log::server()->warn("Server stopped with {} connections still closing", left);
  } else {
    log::server()->info("Server stopped.");
  }
}

std::optional<ServerState> ServerService::startServerFromSettings() {
  return startServer(_values.deviceAlias, _options.makeSecurityContext(), kServerPort);
}

}  // namespace skiffline
