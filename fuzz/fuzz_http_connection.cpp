// Feeds raw bytes to the HTTP layer: the connection loop of the program (header parser,
// router, body reader, answer writer, limits) serving one loopback TCP connection, with a
// few routes that read bodies the ways handlers do (whole with a cap, streamed, not at all).
// A peer in the same loop writes the input as its whole request stream, ends its sending
// side and reads until the server closes. The server must always answer or close in bounded
// time, whatever the bytes; a hang, a crash or a sanitizer finding fails.
//
// The connection runs without TLS (the listener never does): the bytes reach the parser as
// they are, and no handshake or record encryption is paid per input.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http/connection.hpp"
#include "server/http/router.hpp"
#include "util/logging.hpp"

namespace asio = boost::asio;
namespace http = skiffline::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kJsonCap = 1024;
constexpr std::size_t kStreamBuffer = 4096;
constexpr std::chrono::seconds kServerLimit{2};
// Well above every server limit: a connection still open after this is a hang.
constexpr std::chrono::seconds kHangLimit{8};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<http::detail::ServerShared> shared;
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

// Writes the request stream and then ends the sending side, as a client that has said all.
asio::awaitable<void> sendAll(tcp::socket& socket, const std::uint8_t* data, std::size_t size) {
  co_await asio::async_write(socket, asio::buffer(data, size), kTuple);  // may fail: closed early
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> readUntilClosed(tcp::socket& socket) {
  std::array<char, kStreamBuffer> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
  }
}

// Everything waits in the loop: a blocking connect or accept would be interrupted by the
// fuzzer's own timer signal now and then.
asio::awaitable<void> acceptAndServe() {
  auto [ec, socket] = co_await gFixture->acceptor.async_accept(kTuple);
  if (ec) fail("accept");
  co_await http::detail::serveConnectionWithoutTls(gFixture->shared, std::move(socket));
}

asio::awaitable<void> connectAndTalk(tcp::socket& socket, const std::uint8_t* data,
                                     std::size_t size) {
  auto [ec] = co_await socket.async_connect(gFixture->acceptor.local_endpoint(), kTuple);
  if (ec) fail("connect");
  asio::co_spawn(socket.get_executor(), sendAll(socket, data, size), [](std::exception_ptr error) {
    if (error) fail("the peer's writer failed");
  });
  co_await readUntilClosed(socket);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Every malformed input would log a line; the run summary is what matters.
  for (const auto& logger : {skiffline::log::server(), skiffline::log::receive()}) {
    logger->set_level(spdlog::level::off);
  }
  auto* fixture = new Fixture;  // lives for the whole run, like the server of the program
  http::ServerOptions options;
  options.handshakeTimeout = kServerLimit;
  options.headerTimeout = kServerLimit;
  options.idleTimeout = kServerLimit;
  options.transferTimeout = kServerLimit;
  fixture->shared = std::make_shared<http::detail::ServerShared>(
      asio::ssl::context(asio::ssl::context::tls_server), makeRoutes(), options);
  gFixture = fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& io = gFixture->io;
  tcp::socket client(io);
  bool served = false;
  bool talked = false;
  asio::co_spawn(io, acceptAndServe(), [&](std::exception_ptr error) {
    if (error) fail("the connection loop let an exception out");
    served = true;
  });
  asio::co_spawn(io, connectAndTalk(client, data, size), [&](std::exception_ptr error) {
    if (error) fail("the peer failed");
    talked = true;
  });
  io.restart();
  io.run_for(kHangLimit);
  if (!served || !talked) fail("the server neither answered nor closed in time");
  return 0;
}
