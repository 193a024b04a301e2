#include "test_http_server.hpp"

#include <memory>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tls_identity.hpp"

namespace skiffline::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

template <typename Stream>
asio::awaitable<SeenRequest> converse(Stream& stream, const Reply& reply) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(stream, buffer, request, asio::use_awaitable);
  SeenRequest seen{std::string(request.method_string()),
                   std::string(request.target()),
                   std::string(request[http::field::content_type]),
                   std::string(request[http::field::content_length]),
                   request.body(),
                   {}};
  switch (reply.behaviour) {
    case Reply::Behaviour::answer: {
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      if (!reply.contentType.empty()) response.set(http::field::content_type, reply.contentType);
      response.body() = reply.body;
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::use_awaitable);
      break;
    }
    case Reply::Behaviour::neverAnswer: {
      // Keeps the connection open until the client gives up and closes it.
      char byte;
      co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(&byte, 1),
                                                               asio::as_tuple(asio::use_awaitable));
      break;
    }
    case Reply::Behaviour::closeWithoutAnswer:
      break;
  }
  beast::get_lowest_layer(stream).close();
  co_return seen;
}

}  // namespace

TestHttpServer::TestHttpServer(asio::io_context& context,
                               const std::optional<StoredSecurityContext>& identity)
    : _acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  if (!identity) return;
  auto& tls = _tls.emplace(asio::ssl::context::tls_server);
  tls.use_private_key(asio::buffer(identity->privateKey), asio::ssl::context::pem);
  tls.use_certificate_chain(asio::buffer(identity->certificate));
  // Ask for the client's certificate, and take whatever it shows.
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(_tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) + path;
}

asio::awaitable<SeenRequest> TestHttpServer::serveOne(Reply reply) {
  auto socket = co_await _acceptor.async_accept(asio::use_awaitable);
  beast::tcp_stream tcpStream(std::move(socket));
  if (!_tls) {
    auto seen = co_await converse(tcpStream, reply);
    co_return seen;
  }
  beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(tcpStream), *_tls);
  co_await tlsStream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  std::string fingerprint;
  if (X509* peer = SSL_get1_peer_certificate(tlsStream.native_handle())) {
    fingerprint = fingerprintOf(peer);
    X509_free(peer);
  }
  auto seen = co_await converse(tlsStream, reply);
  seen.clientFingerprint = fingerprint;
  co_return seen;
}

}  // namespace skiffline::test
