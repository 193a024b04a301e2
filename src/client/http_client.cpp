#include "client/http_client.hpp"

#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "client/peer_connection.hpp"
#include "client/tls_sessions.hpp"
#include "transport/key_exchange.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/utf8.hpp"

namespace skiffline {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr unsigned kFirstSuccessStatus = 200;
constexpr unsigned kLastSuccessStatus = 299;

struct Target {
  bool tls = true;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string pathAndQuery;
};

Target parseTarget(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("Invalid URL: " + std::string(url));
  Target target;
  if (parsed->scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
  } else if (parsed->scheme_id() == boost::urls::scheme::http) {
    target.tls = false;
  } else {
    throw std::invalid_argument("Unsupported URL scheme: " + std::string(parsed->scheme()));
  }
  target.host = parsed->host_address();
  target.port = parsed->has_port() ? parsed->port_number() : (target.tls ? 443 : 80);
  target.pathAndQuery = parsed->encoded_target();
  if (target.pathAndQuery.empty()) target.pathAndQuery = "/";
  return target;
}

bool declaresJson(std::string_view contentType) {
  const auto mediaType = contentType.substr(0, contentType.find(';'));
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  const auto type = lower(mediaType);
  return type == kJsonContentType || type == "text/json" || type.ends_with("+json");
}

void logLines(std::string_view text) {
  for (;;) {
    const auto end = text.find('\n');
    log::httpClient()->debug("{}", text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The peer's words reach the log only as a short escaped excerpt: a reply may be kilobytes of
// anything, line feeds and terminal escapes included.
std::string excerptOf(const std::string& body) {
  if (body.size() <= kLoggedResponseExcerpt) return logSafe(body);
  return logSafe(truncateUtf8(body.substr(0, kLoggedResponseExcerpt), kLoggedResponseExcerpt)) +
         "... (" + std::to_string(body.size()) + " bytes)";
}

void logResponsePart(const std::string& url, const ClientResponse& response) {
  log::httpClient()->debug("*** Response ***");
  log::httpClient()->debug("uri: {}", url);
  log::httpClient()->debug("status: {}", response.status);
  log::httpClient()->debug("Response Text:");
  log::httpClient()->debug("{}", excerptOf(response.body));
}

// A call that failed stays at info: it is what a user looking into a missing device needs.
// The request and the answer, every call of which a busy network makes thousands an hour,
// are debug lines.
[[noreturn]] void fail(const std::string& url, const std::string& error,
                       std::optional<ClientResponse> response = std::nullopt) {
  log::httpClient()->info("*** Request failed ***");
  log::httpClient()->info("uri: {}", url);
  log::httpClient()->info("{}", error);
  if (response) logResponsePart(url, *response);
  log::httpClient()->info("");
  throw HttpClientError(error, std::move(response));
}

// What is left of the call's time: every step of it shares one limit.
SteadyClock::duration leftUntil(SteadyClock::time_point deadline) {
  return std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
}

// One call on a connection of its own, which ends with it: peers are called once per
// announcement, seconds apart, so a kept connection would only sit idle on both sides.
// A body of none makes a GET.
asio::awaitable<ClientResponse> exchange(const Target& target,
                                         const std::optional<std::string>& body,
                                         asio::ssl::context& tls,
                                         SteadyClock::duration timeLimit) {
  const auto deadline = SteadyClock::now() + timeLimit;
  // Peers are called by the address they were heard from, never by a name.
  auto peer = co_await PeerConnection::open(target.host, target.port,
                                            target.tls ? tls.native_handle() : nullptr, timeLimit);
  const auto request =
      body ? requestHead(target.pathAndQuery, peer->hostHeader(), kJsonContentType, body->size(),
                         /*close=*/true) +
                 *body
           : "GET " + target.pathAndQuery + " HTTP/1.1\r\nHost: " + peer->hostHeader() +
                 "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (const auto ec = co_await peer->write(asio::buffer(request), leftUntil(deadline)))
    throw boost::system::system_error(ec);
  auto answer = co_await peer->readAnswer(leftUntil(deadline), kMaxAnswerBytes);
  co_return ClientResponse{.status = answer.status,
                           .contentType = std::move(answer.contentType),
                           .body = std::move(answer.body),
                           .json = std::nullopt};
}

}  // namespace

void SkipVerifyHttpOverrides::configure(asio::ssl::context& tls) {
  tls.set_verify_mode(asio::ssl::verify_none);
  tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
}

struct HttpClient::Setup {
  Setup(asio::ssl::context context, HttpClientOptions clientOptions)
      : tls(std::make_shared<asio::ssl::context>(std::move(context))), options(clientOptions) {}
  std::shared_ptr<asio::ssl::context> tls;
  HttpClientOptions options;
};

HttpClient createClient(const StoredSecurityContext& context, HttpClientOptions options) {
  auto setup = std::make_shared<HttpClient::Setup>(makeClientTlsContext(context), options);
  return HttpClient(std::move(setup));
}

std::shared_ptr<asio::ssl::context> HttpClient::tls() const {
  return _setup->tls;
}

asio::ssl::context makeClientTlsContext(const StoredSecurityContext& context) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // No default verify paths: this client trusts no authority, it only shows who it is.
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("Cannot require TLS 1.2");
  }
  transport::nameKeyExchangeGroups(tls.native_handle());
  TlsSessions::keepFor(tls.native_handle());
  tls.use_private_key(asio::buffer(context.privateKey), asio::ssl::context::pem);
  tls.use_certificate_chain(asio::buffer(context.certificate));
  SkipVerifyHttpOverrides::configure(tls);
  return tls;
}

asio::awaitable<ClientResponse> HttpClient::postJson(std::string url,
                                                     boost::json::value body) const {
  co_return co_await call(std::move(url), boost::json::serialize(body));
}

asio::awaitable<ClientResponse> HttpClient::getJson(std::string url) const {
  co_return co_await call(std::move(url), std::nullopt);
}

asio::awaitable<ClientResponse> HttpClient::call(std::string url,
                                                 std::optional<std::string> text) const {
  const auto setup = _setup;  // the call keeps the TLS set-up alive, whatever the caller does
  log::httpClient()->debug("*** Request ***");
  log::httpClient()->debug("uri: {}", url);
  if (text) {
    log::httpClient()->debug("data:");
    logLines(*text);
  }
  log::httpClient()->debug("");

  ClientResponse response;
  try {
    response = co_await exchange(parseTarget(url), text, *setup->tls, setup->options.timeLimit);
  } catch (const boost::system::system_error& e) {
    fail(url, e.code().message());
  } catch (const std::exception& e) {
    fail(url, e.what());
  }

  if (declaresJson(response.contentType) && !response.body.empty()) {
    boost::system::error_code ec;
    auto value = boost::json::parse(response.body, ec);
    if (ec) fail(url, "Response declared as JSON is not valid JSON: " + ec.message(), response);
    response.json = std::move(value);
  }
  if (response.status < kFirstSuccessStatus || response.status > kLastSuccessStatus) {
    fail(url, "Response status " + std::to_string(response.status), response);
  }
  logResponsePart(url, response);
  log::httpClient()->debug("");
  co_return response;
}

HttpClient HttpClientCollection::client() {
  const std::lock_guard lock(_mutex);
  if (!_client) _client = createClient(_securityContext(), _options);
  return *_client;
}

}  // namespace skiffline
