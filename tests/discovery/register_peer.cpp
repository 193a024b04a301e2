/*
 * Runs a small TLS server that plays another device: it reads one request per connection, stores
 * it with the client certificate's fingerprint and gives the configured answer. RegisterPeer::open
 * prepares a State and starts acceptLoop, which starts a serve coroutine for each connection. The
 * coroutines and the RegisterPeer share that State through shared_ptr, so it lives until the last
 * of them lets go. Requests pass from serve through record into a queue guarded by a mutex, and
 * nextRequest takes them out in order of arrival.
 */
#include "register_peer.hpp"

#include <array>
#include <deque>
#include <memory>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "security/security_service.hpp"

namespace skiffline::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Puts the error code first in the awaited result instead of throwing it, so a failed handshake,
// read or accept can simply end its coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kHttpVersion11 = 11;

// Writes two upper-case hex digits per digest byte, high half first: 0x3F becomes "3F", and the 32
// bytes of a SHA-256 digest become 64 characters.
std::string fingerprintOf(SSL* ssl) {
  // SSL_get1_peer_certificate returns a reference the caller must release, hence the owning
  // pointer; it is null when the client sent no certificate.
  std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl),
                                                          X509_free);
  if (!certificate) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  X509_digest(certificate.get(), EVP_sha256(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace

struct RegisterPeer::State {
  State(const asio::any_io_executor& executor, PeerAnswer answer)
      : tls(asio::ssl::context::tls_server), acceptor(executor), answer(answer) {}

  void record(SeenRequest request) {
    {
      const std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
      // Only ever counts up, while nextRequest shrinks the queue, so requestCount still includes
      // the requests already taken.
      ++count;
    }
    arrived.notify_all();
  }

  asio::ssl::context tls;
  tcp::acceptor acceptor;
  PeerAnswer answer;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<SeenRequest> requests;
  std::size_t count = 0;
};

namespace {

// The state and the socket are taken by value so that the coroutine's own frame holds them: it
// runs detached, with no caller to keep them alive.
asio::awaitable<void> serve(std::shared_ptr<RegisterPeer::State> state, tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), state->tls);
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (handshakeError) co_return;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [readError, readSize] = co_await http::async_read(stream, buffer, request, kNoThrow);
  if (readError) co_return;
  state->record({std::string(request.method_string()), std::string(request.target()),
                 request.body(), fingerprintOf(stream.native_handle())});
  if (state->answer == PeerAnswer::silent) {
    // Keep the connection open, never answering, until the caller gives up on it.
    http::request<http::string_body> never;
    co_await http::async_read(stream, buffer, never, kNoThrow);
    co_return;
  }
  const auto status =
      state->answer == PeerAnswer::ok ? http::status::ok : http::status::internal_server_error;
  http::response<http::string_body> response(status, kHttpVersion11);
  response.set(http::field::content_type, "application/json");
  response.body() = "{}";
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  response.prepare_payload();
  co_await http::async_write(stream, response, kNoThrow);
  co_await stream.async_shutdown(kNoThrow);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<RegisterPeer::State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kNoThrow);
    if (error) co_return;
    // With a coroutine per connection, the loop goes on accepting while a silent connection is
    // still held open.
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<RegisterPeer>> RegisterPeer::open(std::string address,
                                                                  std::uint16_t port,
                                                                  PeerAnswer answer) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, answer);
  // A peer shows its own fresh identity, as a device of this program does.
  useSecurityContext(state->tls.native_handle(), generateSecurityContext());
  // Ask for the caller's certificate, whatever it is: what is checked is which one came.
  state->tls.set_verify_mode(asio::ssl::verify_peer);
  // Returning true lets a self-signed certificate through. A client that sends none also completes
  // the handshake, and its recorded fingerprint is then empty.
  state->tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  const tcp::endpoint endpoint(asio::ip::make_address_v4(address), port);
  state->acceptor.open(endpoint.protocol());
  // Has to be set before bind to have an effect; it lets the port be bound again while old
  // connections on it are still in TIME_WAIT.
  state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  // Test peers are short-lived and self-contained: nothing here needs a completion report.
  asio::co_spawn(executor, acceptLoop(state), asio::detached);
  co_return std::make_shared<RegisterPeer>(state);
}

RegisterPeer::~RegisterPeer() {
  // The accept loop uses the acceptor on its executor, so the close is posted there, and the
  // captured state keeps the acceptor alive until it runs. Closing fails the pending accept, which
  // ends acceptLoop; connections already being served are not closed by this.
  asio::post(_state->acceptor.get_executor(), [state = _state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::optional<SeenRequest> RegisterPeer::nextRequest(std::chrono::milliseconds limit) {
  std::unique_lock lock(_state->mutex);
  // A false result means the limit passed with the queue still empty; a request that came earlier
  // is returned without waiting.
  if (!_state->arrived.wait_for(lock, limit, [&] { return !_state->requests.empty(); })) {
    return std::nullopt;
  }
  auto request = std::move(_state->requests.front());
  _state->requests.pop_front();
  return request;
}

std::size_t RegisterPeer::requestCount() const {
  const std::lock_guard lock(_state->mutex);
  return _state->count;
}

const StoredSecurityContext& ownSecurityContext() {
  static LazySecurityContext context;
  return context.get();
}

}  // namespace skiffline::test
