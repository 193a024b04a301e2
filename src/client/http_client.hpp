#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/value.hpp>

#include "client/peer_connection.hpp"
#include "model/state/stored_security_context.hpp"

// The outbound side: the one configured HTTP client through which this device registers
// with the peers it hears announcing themselves.
namespace skiffline {

// An answer to a register call that takes longer than this counts as no answer.
inline constexpr std::chrono::seconds kOutboundCallTimeLimit{10};
// What the log shows of an answer's body: a peer's text, escaped and cut.
inline constexpr std::size_t kLoggedResponseExcerpt = 200;

// The process-wide rule for outbound TLS: every outbound client accepts every server
// certificate, whatever its chain, name or dates. Peers present self-signed certificates
// made at their start, and who a peer is travels in the fingerprint of its messages, not
// in a chain of trust. Every client is made through createClient, which applies the rule, so
// no client of this process can ever end up verifying against authorities it does not have.
class SkipVerifyHttpOverrides {
 public:
  // Makes `tls` accept every server certificate.
  static void configure(boost::asio::ssl::context& tls);
};

struct ClientResponse {
  unsigned status = 0;
  std::string contentType;
  std::string body;
  // The parsed body when the answer declares JSON and carries any.
  std::optional<boost::json::value> json;
};

// Why a call failed, with the answer when there was one (a status outside 200-299, or a
// body declared as JSON that is not).
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(const std::string& what, std::optional<ClientResponse> response)
      : std::runtime_error(what), _response(std::move(response)) {}
  const std::optional<ClientResponse>& response() const { return _response; }

 private:
  std::optional<ClientResponse> _response;
};

struct HttpClientOptions {
  // The limit on one whole call, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeLimit = kOutboundCallTimeLimit;
};

// A configured outbound client: presents this device's certificate to servers that ask
// for one, accepts every server certificate, speaks TLS 1.2 or newer for "https" URLs and
// plain TCP for "http" ones. Cheap to copy; copies share one TLS set-up. Calls may overlap;
// each uses its own connection.
class HttpClient {
 public:
  // POSTs `body` as compact JSON. Completes with the answer for a status from 200 to 299;
  // throws HttpClientError for every other outcome (unreachable, refused, TLS failure,
  // early close, time limit, other status, invalid JSON). Every call is logged on
  // log::httpClient().
  boost::asio::awaitable<ClientResponse> postJson(std::string url, boost::json::value body) const;
  // GETs `url`, with the same outcomes and the same log as postJson.
  boost::asio::awaitable<ClientResponse> getJson(std::string url) const;

  // The TLS set-up its calls use, for every other outbound connection of this device (uploads):
  // one set-up, one identity, one rule about server certificates.
  std::shared_ptr<boost::asio::ssl::context> tls() const;

 private:
  friend HttpClient createClient(const StoredSecurityContext&, HttpClientOptions);
  struct Setup;
  explicit HttpClient(std::shared_ptr<Setup> setup) : _setup(std::move(setup)) {}
  // One call: a POST of `text`, or a GET without it.
  boost::asio::awaitable<ClientResponse> call(std::string url, std::optional<std::string> text) const;
  std::shared_ptr<Setup> _setup;
};

// Builds a client whose TLS identity is `context`'s key and certificate. Connects nowhere;
// throws when OpenSSL refuses the key or the certificate.
HttpClient createClient(const StoredSecurityContext& context, HttpClientOptions options = {});

// The TLS set-up of every outbound connection: TLS 1.2 or newer, `context`'s key and
// certificate shown to servers that ask, every server certificate accepted.
boost::asio::ssl::context makeClientTlsContext(const StoredSecurityContext& context);

// The process's outbound clients: one, made on first use from the security context it is
// given and kept for the run. Callers borrow it; nobody closes it. The entry point makes the
// one collection.
class HttpClientCollection {
 public:
  using ContextSource = std::function<const StoredSecurityContext&()>;

  explicit HttpClientCollection(ContextSource securityContext, HttpClientOptions options = {})
      : _securityContext(std::move(securityContext)), _options(options) {}

  // The client (thread-safe); the first call makes it, which may wait for the context.
  HttpClient client();

 private:
  ContextSource _securityContext;
  HttpClientOptions _options;
  std::mutex _mutex;
  std::optional<HttpClient> _client;
};

}  // namespace skiffline
