// Feeds raw bytes to the HTTP layer: the real listener and connection loop on a loopback
// port, a few routes that read bodies the ways handlers do (whole with a cap, streamed, not
// at all), and one plain TLS client that writes the input as its whole request stream, ends
// it with close_notify and reads until the server closes. The server must always answer or
// close in bounded time, whatever the bytes; a hang, a crash or a sanitizer finding fails.
//
// The loop is bound to its TLS stream, so the bytes travel through TLS; resumed sessions
// keep the handshake cost small.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "skiffline_core/http/router.hpp"
#include "skiffline_core/http/server.hpp"
#include "skiffline_core/http/tls_context.hpp"
#include "skiffline_core/logging.hpp"
#include "skiffline_core/security_service.hpp"

namespace asio = boost::asio;
namespace http = skiffline::http;

namespace {

constexpr std::size_t kJsonCap = 1024;
constexpr std::size_t kStreamBuffer = 4096;
constexpr std::chrono::seconds kServerLimit{2};
// Well above every server limit: a connection still open after this is a hang.
constexpr int kClientWaitSeconds = 8;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};

struct Fixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<http::Server> server;
  std::thread thread;
  std::unique_ptr<SSL_CTX, SslCtxFree> client{SSL_CTX_new(TLS_client_method())};
  std::unique_ptr<SSL_SESSION, SessionFree> session;
};

Fixture* gFixture = nullptr;

http::Router makeRoutes() {
  http::Router router;
  router.post("/json", [](http::Request& request) -> asio::awaitable<http::Response> {
    std::string body = co_await request.readAll(kJsonCap);
    co_return http::Response::text(200, std::to_string(body.size()), "text/plain");
  });
  router.post("/stream", [](http::Request& request) -> asio::awaitable<http::Response> {
    std::array<char, kStreamBuffer> buffer{};
    std::size_t total = 0;
    while (std::size_t n = co_await request.readSome(asio::buffer(buffer))) total += n;
    co_return http::Response::text(200, std::to_string(total), "text/plain");
  });
  router.get("/text", [](http::Request& request) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, request.query("q").value_or("none"), "text/plain");
  });
  router.post("/fail", [](http::Request&) -> asio::awaitable<http::Response> {
    throw std::runtime_error("handler failure");
    co_return http::Response::text(200, "", "text/plain");
  });
  return router;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "HTTP layer fuzz: %s\n", what);
  std::abort();
}

int connectToServer() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(gFixture->server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{kClientWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("connect");
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Every malformed input would log a line; the run summary is what matters.
  for (const auto& logger : {skiffline::log::server(), skiffline::log::receive()}) {
    logger->set_level(spdlog::level::off);
  }
  auto* fixture = new Fixture;  // lives for the whole run, like the server of the program
  const auto identity = skiffline::generateSecurityContext();
  http::ServerOptions options;
  options.headerTimeout = kServerLimit;
  options.idleTimeout = kServerLimit;
  options.transferTimeout = kServerLimit;
  fixture->server =
      http::Server::start(fixture->io.get_executor(),
                          http::makeServerTlsContext(identity.privateKey, identity.certificate),
                          "127.0.0.1", 0, makeRoutes(), options);
  fixture->thread = std::thread([fixture] { fixture->io.run(); });
  SSL_CTX_set_verify(fixture->client.get(), SSL_VERIFY_NONE, nullptr);
  gFixture = fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connectToServer();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(gFixture->client.get()));
  SSL_set_fd(ssl.get(), fd);
  if (gFixture->session) SSL_set_session(ssl.get(), gFixture->session.get());
  if (SSL_connect(ssl.get()) != 1) fail("TLS handshake failed");
  std::size_t written = 0;
  while (written < size) {
    const int n = SSL_write(ssl.get(), data + written, static_cast<int>(size - written));
    if (n <= 0) break;  // the server may close early, e.g. after a bad header
    written += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl.get());
  std::array<char, kStreamBuffer> buffer{};
  for (;;) {
    const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) continue;
    const int error = SSL_get_error(ssl.get(), n);
    if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fail("the server neither answered nor closed in time");
    }
    break;
  }
  if (SSL_SESSION* session = SSL_get1_session(ssl.get())) gFixture->session.reset(session);
  close(fd);
  return 0;
}
