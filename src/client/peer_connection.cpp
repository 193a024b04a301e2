#include "client/peer_connection.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url.hpp>

#include "client/tls_sessions.hpp"
#include "transport/deadline.hpp"
#include "transport/limits.hpp"
#include "security/key_proof.hpp"
#include "transport/tls_stream.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using transport::Deadline;
using transport::TlsStream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPieceBytes = 16 * 1024;

}  // namespace

std::string requestHead(std::string_view requestTarget, std::string_view host,
                        std::string_view contentType, std::uint64_t length, bool close,
                        std::string_view more) {
  std::string head = "POST ";
  head.append(requestTarget).append(" HTTP/1.1\r\nHost: ").append(host);
  head.append("\r\nContent-Type: ").append(contentType);
  head.append("\r\nContent-Length: ").append(std::to_string(length));
  if (close) head.append("\r\nConnection: close");
  head.append("\r\n").append(more);
  return head.append("\r\n");
}

std::string targetWithQuery(std::string_view path,
                            std::initializer_list<std::pair<std::string, std::string>> query) {
  boost::urls::url url;
  url.set_path(path);
  for (const auto& [key, value] : query) url.params().append({key, value});
  return std::string(url.encoded_target());
}

// Exactly one of `tls` and `plain` is filled, depending on whether a context was given. The
// deadline is made last, on the socket in its final place; the Impl lives on the heap, so that
// place stays the same when ownership passes on.
struct PeerConnection::Impl {
  Impl(tcp::socket socket, SSL_CTX* context, std::string host) : hostHeader(std::move(host)) {
    if (context != nullptr) {
      tls.emplace(std::move(socket), context, TlsStream::Mode::client);
    } else {
      plain.emplace(std::move(socket));
    }
    deadline.emplace(this->socket());
  }

  tcp::socket& socket() { return tls ? tls->socket() : *plain; }

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) {
    if (tls) co_return co_await tls->readSome(buffer);
    auto [ec, n] = co_await plain->async_read_some(buffer, kTuple);
    co_return std::pair(ec, n);
  }

  asio::awaitable<error_code> writeAll(asio::const_buffer data) {
    if (tls) co_return co_await tls->writeAll(data);
    auto [ec, n] = co_await asio::async_write(*plain, data, kTuple);
    co_return ec;
  }

  std::string hostHeader;
  std::optional<TlsStream> tls;
  std::optional<tcp::socket> plain;
  std::optional<Deadline> deadline;
  boost::beast::flat_buffer buffer;
  bool broken = false;
};

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // The deadline refers to the socket: it goes first.
  if (_impl) _impl->deadline.reset();
}

asio::awaitable<std::unique_ptr<PeerConnection>> PeerConnection::open(
    std::string host, std::uint16_t port, SSL_CTX* tls, std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  const auto address = asio::ip::make_address(host);
  tcp::socket socket(executor);
  Deadline connecting(socket);
  connecting.expiresAfter(limit);
  auto [connectError] = co_await socket.async_connect(tcp::endpoint(address, port), kTuple);
  connecting.expiresNever();
  if (connectError) {
    throw boost::system::system_error(connecting.expired() ? asio::error::timed_out : connectError);
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const bool v6 = address.is_v6();
  auto impl = std::make_unique<Impl>(std::move(socket), tls,
                                     (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
  if (impl->tls) {
    // By the address and port it was called at: what a peer's server gave is offered back only
    // to the server that gave it.
    TlsSessions::offer(impl->tls->nativeHandle(), address.to_string() + ":" + std::to_string(port));
    impl->deadline->expiresAfter(limit);
    const auto handshakeError = co_await impl->tls->handshake();
    impl->deadline->expiresNever();
    if (handshakeError) {
      throw boost::system::system_error(impl->deadline->expired() ? asio::error::timed_out
                                                                  : handshakeError);
    }
  }
  co_return std::make_unique<PeerConnection>(std::move(impl));
}

const std::string& PeerConnection::hostHeader() const {
  return _impl->hostHeader;
}

std::string PeerConnection::peerFingerprint() const {
  return _impl->tls ? skiffline::peerFingerprint(_impl->tls->ssl()) : std::string();
}

std::string PeerConnection::keyProofLine() const {
  if (!_impl->tls) return {};
  const auto proof = makeKeyProof(_impl->tls->ssl());
  if (proof.empty()) return {};
  return std::string(kKeyProofHeader) + ": " + proof + "\r\n";
}

asio::awaitable<PeerConnection::error_code> PeerConnection::write(
    asio::const_buffer data, std::chrono::steady_clock::duration stallLimit) {
  _impl->deadline->expiresAfter(stallLimit);
  auto ec = co_await _impl->writeAll(data);
  _impl->deadline->expiresNever();
  // After a failed write the peer may hold part of a request, so nothing further can be framed on
  // this connection.
  if (ec) _impl->broken = true;
  if (ec && _impl->deadline->expired()) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<PeerAnswer> PeerConnection::readAnswer(std::chrono::steady_clock::duration limit,
                                                       std::size_t maxBodyBytes) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(transport::kMaxHeaderBytes);
  parser.body_limit(maxBodyBytes);
  // Header and body in one go from what is buffered: otherwise it stops after the header.
  parser.eager(true);
  auto& buffer = _impl->buffer;
  _impl->deadline->expiresAfter(limit);
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || parser.is_done()) break;
    }
    auto [readError, n] = co_await _impl->readSome(buffer.prepare(kReadPieceBytes));
    if (readError == asio::error::eof && parser.got_some()) {
      parser.put_eof(ec);
      break;
    }
    if (readError) {
      ec = readError;
      break;
    }
    buffer.commit(n);
  }
  _impl->deadline->expiresNever();
  if (ec) {
    _impl->broken = true;
    throw boost::system::system_error(_impl->deadline->expired() ? asio::error::timed_out : ec);
  }
  auto& message = parser.get();
  PeerAnswer answer{message.result_int(), std::move(message.body()), message.keep_alive(),
                    std::string(message[bhttp::field::content_type])};
  if (!answer.keepAlive) _impl->broken = true;
  co_return answer;
}

// Closing the socket makes pending operations complete with an error, so a coroutine waiting in
// write() or readAnswer() resumes and fails.
void PeerConnection::cut() {
  _impl->broken = true;
  boost::system::error_code ignored;
  _impl->socket().shutdown(tcp::socket::shutdown_both, ignored);
  _impl->socket().close(ignored);
}

bool PeerConnection::usable() const {
  return !_impl->broken && _impl->socket().is_open();
}

}  // namespace skiffline
