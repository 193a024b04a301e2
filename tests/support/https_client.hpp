#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skiffline::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  unsigned status = 0;
  Headers headers;  // as received, in order
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  // The address the connection comes from; empty: the one the system picks. (On loopback any
  // of 127.0.0.0/8, so one test can be several peers.)
  std::string sourceAddress{};
  // Bounds every connect, handshake, read and write; on expiry the call throws.
  std::chrono::milliseconds timeout{30000};
};

// A blocking HTTPS client for tests (Beast over TLS, any certificate accepted, TLS 1.2 or newer).
// It sends what it is given: "Host" is added, and "Content-Length" when the body is not empty
// and neither Content-Length nor Transfer-Encoding is among `headers` (with "Transfer-Encoding:
// chunked" the body goes out as one chunk). Throws boost::system::system_error on failures.
class HttpsConnection {
 public:
  explicit HttpsConnection(std::uint16_t port, ClientOptions options = {});
  HttpsConnection(const HttpsConnection&) = delete;
  HttpsConnection& operator=(const HttpsConnection&) = delete;
  ~HttpsConnection();

  // One request and its response on this (keep-alive) connection.
  HttpResult request(std::string method, std::string target, std::string body = {},
                     Headers headers = {});
  // Bytes as they are, for malformed or partial requests.
  void sendRaw(std::string_view bytes);
  // Reads one response (`headRequest`: it has no body whatever its headers say).
  HttpResult readResponse(bool headRequest = false);
  // Reads until the server closes the connection or the time-out; returns what came.
  std::string readUntilClosed();
  // True when the server closes the connection (or resets it) before the time-out.
  bool waitForClose();
  // Drops the TCP connection at once, without a TLS close_notify.
  void drop();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// One request on a connection of its own.
HttpResult httpsRequest(std::uint16_t port, std::string method, std::string target,
                        std::string body = {}, Headers headers = {}, ClientOptions options = {});

// Plain TCP (no TLS): sends `bytes`, then returns everything received until the server closes
// the connection or the time-out.
std::string plainTcpExchange(std::uint16_t port, std::string_view bytes,
                             ClientOptions options = {});

}  // namespace skiffline::test
