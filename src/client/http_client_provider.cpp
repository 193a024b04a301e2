#include "client/http_client_provider.hpp"

#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/utf8.hpp"

namespace skiffline {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr unsigned kHttpVersion = 11;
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
  // An IPv6 host comes without its brackets here, as the connection needs a bare address. An http
  // URL that names no port gets 80, an https one 443.
  target.host = parsed->host_address();
  target.port = parsed->has_port() ? parsed->port_number() : (target.tls ? 443 : 80);
  target.pathAndQuery = parsed->encoded_target();
  // A URL that ends after the host has an empty target, but a request line needs at least a slash.
  if (target.pathAndQuery.empty()) target.pathAndQuery = "/";
  return target;
}

// Parameters are cut off and case is ignored: "Application/JSON ; charset=utf-8" becomes
// "application/json " and, with the trailing space dropped, matches. The suffix test lets in types
// such as "application/problem+json".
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

// One log entry per line: "a\nb" gives two. Empty text still gives one empty entry, and so does
// the end of text that closes with a line feed.
void logLines(std::string_view text) {
  for (;;) {
    const auto end = text.find('\n');
    log::httpClient()->info("{}", text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The peer's words reach the log only as a short escaped excerpt: a reply may be kilobytes of
// anything, line feeds and terminal escapes included.
std::string excerptOf(const std::string& body) {
  if (body.size() <= kLoggedResponseExcerpt) return logSafe(body);
  // The size is that of the whole body, so the log shows how much was left out. The cut comes
  // before the escaping, so the escaped excerpt may be longer than the limit.
  return logSafe(truncateUtf8(body.substr(0, kLoggedResponseExcerpt), kLoggedResponseExcerpt)) +
         "... (" + std::to_string(body.size()) + " bytes)";
}

void logResponsePart(const std::string& url, const ClientResponse& response) {
  log::httpClient()->info("*** Response ***");
  log::httpClient()->info("uri: {}", url);
  log::httpClient()->info("status: {}", response.status);
  log::httpClient()->info("Response Text:");
  log::httpClient()->info("{}", excerptOf(response.body));
}

[[noreturn]] void fail(const std::string& url, const std::string& error,
                       std::optional<ClientResponse> response = std::nullopt) {
  log::httpClient()->info("*** Request failed ***");
  log::httpClient()->info("uri: {}", url);
  log::httpClient()->info("{}", error);
  if (response) logResponsePart(url, *response);
  log::httpClient()->info("");
  // The response is moved into the exception, so it has to be logged before this.
  throw HttpClientError(error, std::move(response));
}

asio::awaitable<tcp::endpoint> endpointOf(const Target& target) {
  boost::system::error_code notAnAddress;
  const auto address = asio::ip::make_address(target.host, notAnAddress);
  if (!notAnAddress) co_return tcp::endpoint(address, target.port);
  // Peers are always called by address; a name only comes from a hand-written URL.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                 asio::use_awaitable);
  co_return results.begin()->endpoint();
}

template <typename Stream>
asio::awaitable<ClientResponse> exchange(Stream& stream, const Target& target,
                                         const std::string& body) {
  http::request<http::string_body> request{http::verb::post, target.pathAndQuery, kHttpVersion};
  const bool v6 = target.host.find(':') != std::string::npos;
  request.set(http::field::host,
              (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port));
  request.set(http::field::content_type, kJsonContentType);
  // One connection per call: telling the peer spares it an idle connection.
  request.set(http::field::connection, "close");
  request.body() = body;
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBodySize);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  auto& answer = parser.get();
  ClientResponse response;
  response.status = answer.result_int();
  response.contentType = answer[http::field::content_type];
  response.body = std::move(answer.body());
  co_return response;
}

}  // namespace

void SkipVerifyHttpOverrides::configure(asio::ssl::context& tls) {
  tls.set_verify_mode(asio::ssl::verify_none);
  tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
}

struct HttpClient::Setup {
  Setup(asio::ssl::context context, HttpClientOptions clientOptions)
      : tls(std::move(context)), options(clientOptions) {}
  asio::ssl::context tls;
  HttpClientOptions options;
};

HttpClient createClient(const StoredSecurityContext& context, HttpClientOptions options) {
  auto setup = std::make_shared<HttpClient::Setup>(makeClientTlsContext(context), options);
  return HttpClient(std::move(setup));
}

asio::ssl::context makeClientTlsContext(const StoredSecurityContext& context) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // No default verify paths: this client trusts no authority, it only shows who it is.
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("Cannot require TLS 1.2");
  }
  // Key and certificate are PEM text in memory; either load throws when its text cannot be read.
  tls.use_private_key(asio::buffer(context.privateKey), asio::ssl::context::pem);
  tls.use_certificate_chain(asio::buffer(context.certificate));
  SkipVerifyHttpOverrides::configure(tls);
  return tls;
}

asio::awaitable<ClientResponse> HttpClient::postJson(std::string url,
                                                     boost::json::value body) const {
  const auto setup = _setup;  // the call keeps the TLS set-up alive, whatever the caller does
  const std::string text = boost::json::serialize(body);
  log::httpClient()->info("*** Request ***");
  log::httpClient()->info("uri: {}", url);
  log::httpClient()->info("data:");
  logLines(text);
  log::httpClient()->info("");

  ClientResponse response;
  try {
    const auto target = parseTarget(url);
    const auto deadline = std::chrono::steady_clock::now() + setup->options.timeLimit;
    beast::tcp_stream tcpStream(co_await asio::this_coro::executor);
    // One deadline for the whole call: every later operation on the stream inherits it.
    tcpStream.expires_at(deadline);
    const auto endpoint = co_await endpointOf(target);
    co_await tcpStream.async_connect(endpoint, asio::use_awaitable);
    if (target.tls) {
      beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(tcpStream), setup->tls);
      co_await tlsStream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      response = co_await exchange(tlsStream, target, text);
    } else {
      response = co_await exchange(tcpStream, target, text);
    }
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
  log::httpClient()->info("");
  co_return response;
}

HttpClient HttpClientCollection::client() {
  const std::lock_guard lock(_mutex);
  // If making the client throws, nothing is stored and the next call tries again.
  if (!_client) _client = createClient(_securityContext(), _options);
  return *_client;
}

}  // namespace skiffline
