#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/http/departure_log.hpp"
#include "server/http/handshake_budget.hpp"
#include "server/http/router.hpp"
#include "server/http/server_options.hpp"
#include "util/keyed_hash.hpp"

namespace skiffline::http::detail {

class Connection;

// What the listener and its connections share. Owned jointly, so a connection that outlives
// Server::stop still finds its TLS context and router.
struct ServerShared {
  ServerShared(asio::ssl::context tlsContext, Router routes, ServerOptions serverOptions)
      : tls(std::move(tlsContext)),
        router(std::move(routes)),
        options(serverOptions),
        handshakes(options.handshakes) {}

  asio::ssl::context tls;
  Router router;
  ServerOptions options;
  // Accepted and not yet finished; counted from the accept, before the loop starts.
  std::size_t activeConnections = 0;
  // Connections whose loop is running, so stop() can close them.
  std::unordered_set<Connection*> connections;
  // Numbers the connections in the order they were accepted.
  std::uint64_t accepted = 0;
  // Connections served per peer address (counted like activeConnections).
  TextMap<std::size_t> perAddress;
  // Handshakes each address (and all of them) may still start.
  HandshakeBudget handshakes;
  // Bodies that peers broke off, written a line per minute and counted.
  DepartureLog departures;
};

// Serves one accepted connection: TLS handshake, then request after request until either side
// closes or a limit is hit. Only expected failures happen in here; they end the connection.
asio::awaitable<void> serveConnection(std::shared_ptr<ServerShared> shared,
                                      asio::ip::tcp::socket socket);

#ifdef SKIFFLINE_BARE_STREAM
// The same loop with no TLS under HTTP: the request bytes are read from the socket as they
// come. Only the HTTP layer's fuzz target calls it, to reach the loop without a handshake per
// input, and only its build has it: a peer speaking plain HTTP to the program gets no answer.
asio::awaitable<void> serveConnectionWithoutTls(std::shared_ptr<ServerShared> shared,
                                                asio::ip::tcp::socket socket);
#endif

// At the connection maximum, makes room by closing the oldest connection that has no request
// under way: still in its handshake, still sending its header, or idle between requests. A
// flood of such connections then cannot lock real peers out, and a request being served (an
// upload, say) is never cut off. False when every connection is serving a request.
bool closeOldestWaitingConnection(ServerShared& shared);

// Closes the connection's socket; its loop then ends at its next wait.
void abortConnection(Connection& connection);

}  // namespace skiffline::http::detail
