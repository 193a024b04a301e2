#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "model/state/stored_security_context.hpp"

// A one-request peer on 127.0.0.1 for client tests: it records what it was sent and
// answers as told, or misbehaves as told.
namespace skiffline::test {

struct Reply {
  enum class Behaviour { answer, neverAnswer, closeWithoutAnswer };
  unsigned status = 200;
  std::string contentType{};  // left out when empty
  std::string body{};
  Behaviour behaviour = Behaviour::answer;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string contentLength;
  std::string body;
  std::string clientFingerprint;  // empty when the client showed no certificate
};

class TestHttpServer {
 public:
  // With an identity the server speaks TLS with it and asks for a client certificate;
  // without one it speaks plain HTTP.
  TestHttpServer(boost::asio::io_context& context,
                 const std::optional<StoredSecurityContext>& identity);

  std::string url(const std::string& path) const;

  // Serves one connection and one request, answering with `reply`.
  boost::asio::awaitable<SeenRequest> serveOne(Reply reply);

 private:
  std::optional<boost::asio::ssl::context> _tls;
  boost::asio::ip::tcp::acceptor _acceptor;
};

}  // namespace skiffline::test
