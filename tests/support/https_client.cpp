#include "https_client.hpp"

#include <type_traits>

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/system_error.hpp>

namespace skiffline::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Records the outcome of one asynchronous operation, whatever its completion signature.
struct Completion {
  // Pointers, because Asio moves and copies handlers: every copy has to write to the same
  // variables in runOperation.
  error_code* ec;
  std::size_t* bytes;
  template <class... Args>
  void operator()(error_code e, Args... args) {
    *ec = e;
    // A lone integral argument is a transfer's byte count; operations that complete with an error
    // code alone leave the count at zero.
    if constexpr (sizeof...(Args) == 1 && (std::is_integral_v<Args> && ...)) *bytes = (args, ...);
  }
};

// Starts an operation on `context` and runs the context until it is done. The stream's
// deadline bounds it.
template <class Start>
std::pair<error_code, std::size_t> runOperation(asio::io_context& context, Start start) {
  error_code ec;
  std::size_t bytes = 0;
  start(Completion{&ec, &bytes});
  // A context that has run out of work stays stopped, and run() would then return at once, so it
  // is restarted for each operation.
  context.restart();
  context.run();
  return {ec, bytes};
}

void throwIf(error_code ec, const char* what) {
  if (ec) throw boost::system::system_error(ec, what);
}

HttpResult toResult(const http::response<http::string_body>& message) {
  HttpResult result;
  result.status = message.result_int();
  // Repeated fields are kept as separate entries, which a map would merge.
  for (const auto& field : message)
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  result.body = message.body();
  return result;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return true;
  return false;
}

}  // namespace

// Ignores case and returns the first match when a field is repeated.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

// The stream refers to the context and is declared after it, so it is destroyed first.
struct HttpsConnection::State {
  asio::io_context context;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
  // Holds bytes read beyond the end of one response, which the next read on the connection must
  // start with.
  beast::flat_buffer buffer;
  ClientOptions options;
  std::uint16_t port = 0;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(*stream); }
  template <class Start>
  std::pair<error_code, std::size_t> run(Start start) {
    // The deadline covers one operation and has to be set again before each, or a later one would
    // run against the time left from an earlier one.
    tcp().expires_after(options.timeout);
    return runOperation(context, start);
  }
};

HttpsConnection::HttpsConnection(std::uint16_t port, ClientOptions options)
    : _state(std::make_unique<State>()) {
  auto& s = *_state;
  s.options = std::move(options);
  s.port = port;
  s.tls.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_min_proto_version(s.tls.native_handle(), TLS1_2_VERSION);
  s.stream.emplace(s.context, s.tls);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(s.options.host), port);
  if (!s.options.sourceAddress.empty()) {
    s.tcp().socket().open(endpoint.protocol());
    s.tcp().socket().bind({asio::ip::make_address(s.options.sourceAddress), 0});
  }
  auto [connectError, n1] = s.run([&](auto done) { s.tcp().async_connect(endpoint, done); });
  throwIf(connectError, "connect");
  auto [handshakeError, n2] =
      s.run([&](auto done) { s.stream->async_handshake(asio::ssl::stream_base::client, done); });
  throwIf(handshakeError, "TLS handshake");
}

HttpsConnection::~HttpsConnection() {
  drop();
}

HttpResult HttpsConnection::request(std::string method, std::string target, std::string body,
                                    Headers headers) {
  auto& s = *_state;
  http::request<http::string_body> message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  message.set(http::field::host, s.options.host + ":" + std::to_string(s.port));
  // insert adds a field without replacing one of the same name, so repeated headers are all sent.
  for (const auto& [name, value] : headers) message.insert(name, value);
  // A caller who gives either framing header keeps control of it, so a length that differs from
  // the body goes out as given.
  bool framed = hasHeader(headers, "content-length") || hasHeader(headers, "transfer-encoding");
  if (!body.empty() && !framed) message.content_length(body.size());
  message.body() = std::move(body);
  auto [ec, n] = s.run([&](auto done) { http::async_write(*s.stream, message, done); });
  throwIf(ec, "write request");
  return readResponse(beast::iequals(method, "HEAD"));
}

// Reads no answer; follow it with readResponse, readUntilClosed or waitForClose.
void HttpsConnection::sendRaw(std::string_view bytes) {
  auto& s = *_state;
  auto [ec, n] = s.run([&](auto done) {
    asio::async_write(*s.stream, asio::buffer(bytes.data(), bytes.size()), done);
  });
  throwIf(ec, "write raw bytes");
}

HttpResult HttpsConnection::readResponse(bool headRequest) {
  auto& s = *_state;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default limit, which would turn a large body into an error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length without sending a body; the parser would otherwise
  // wait for those bytes.
  if (headRequest) parser.skip(true);
  auto [ec, n] = s.run([&](auto done) { http::async_read(*s.stream, s.buffer, parser, done); });
  throwIf(ec, "read response");
  return toResult(parser.get());
}

std::string HttpsConnection::readUntilClosed() {
  auto& s = *_state;
  // Starts with what an earlier readResponse read too far, which would otherwise be missing from
  // the result.
  std::string received(static_cast<const char*>(s.buffer.data().data()), s.buffer.size());
  s.buffer.consume(s.buffer.size());
  char piece[16384];
  for (;;) {
    auto [ec, n] = s.run([&](auto done) { s.stream->async_read_some(asio::buffer(piece), done); });
    // Appended before the error is looked at, so bytes delivered along with it are kept. A timeout
    // ends the loop just as a close does.
    received.append(piece, n);
    if (ec) break;
  }
  return received;
}

// Discards whatever still arrives and returns true on any end but a timeout. Each piece received
// starts the deadline afresh, so a server that keeps sending prolongs the wait.
bool HttpsConnection::waitForClose() {
  auto& s = *_state;
  char piece[16384];
  for (;;) {
    auto [ec, n] = s.run([&](auto done) { s.stream->async_read_some(asio::buffer(piece), done); });
    if (ec) return ec != beast::error::timeout;
  }
}

void HttpsConnection::drop() {
  if (!_state || !_state->stream) return;
  error_code ignored;
  // Closes the socket without a TLS shutdown, so the peer sees the connection end with no closing
  // alert. Repeating it is harmless, as the error is ignored.
  _state->tcp().socket().close(ignored);
}

// Uses a new connection for each call, closed by the destructor on return.
HttpResult httpsRequest(std::uint16_t port, std::string method, std::string target,
                        std::string body, Headers headers, ClientOptions options) {
  HttpsConnection connection(port, std::move(options));
  return connection.request(std::move(method), std::move(target), std::move(body),
                            std::move(headers));
}

// Speaks plain TCP with no handshake, even to a TLS port, and returns what came back until the
// peer closed, an error occurred or a read timed out.
std::string plainTcpExchange(std::uint16_t port, std::string_view bytes, ClientOptions options) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.host), port);
  auto run = [&](auto start) {
    stream.expires_after(options.timeout);
    return runOperation(context, start);
  };
  auto [connectError, n1] = run([&](auto done) { stream.async_connect(endpoint, done); });
  throwIf(connectError, "connect");
  auto [writeError, n2] = run([&](auto done) {
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), done);
  });
  throwIf(writeError, "write");
  std::string received;
  char piece[16384];
  for (;;) {
    auto [ec, n] = run([&](auto done) { stream.async_read_some(asio::buffer(piece), done); });
    received.append(piece, n);
    if (ec) break;
  }
  return received;
}

}  // namespace skiffline::test
