// A body read as it arrives (readEach) gives the loop a turn now and then, however fast it
// comes: while a long one is read, other connections are still served.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/https_client.hpp"

namespace skiffline::http::testing {
namespace {

// Far more pieces than a TLS handshake and one request take turns of the loop.
constexpr std::size_t kBodyBytes = 4 * 1024 * 1024;
// Each piece costs its reader longer than a turn may last.
constexpr auto kWorkPerPiece = std::chrono::milliseconds(2);

class BodyTurns : public HttpServerTest {
 protected:
  // Pieces of the slow body read so far, and when the quick call was answered (written on the
  // core thread).
  struct Count {
    std::atomic<std::size_t> read = 0;
    std::atomic<std::size_t> atQuickAnswer = 0;
  };

  void startSlowReader() {
    Router router;
    router.post("/slow", [count = _count](Request& request) -> asio::awaitable<Response> {
      co_await request.readEach(kBodyBytes, [&count](std::string_view) {
        std::this_thread::sleep_for(kWorkPerPiece);
        ++count->read;
      });
      co_return Response::text(200, std::to_string(count->read), "text/plain");
    });
    router.get("/quick", [count = _count](Request&) -> asio::awaitable<Response> {
      count->atQuickAnswer = count->read.load();
      co_return Response::text(200, "quick", "text/plain");
    });
    startServer(std::move(router));
  }

  std::shared_ptr<Count> _count = std::make_shared<Count>();
};

TEST_F(BodyTurns, OtherConnectionsAreServedWhileALongBodyIsRead) {
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& framing : {Case{"Content-Length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(framing.name);
    _count = std::make_shared<Count>();
    startSlowReader();
    const std::string body(kBodyBytes, 'x');
    std::string head = "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string message;
    if (framing.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      message = head + "Transfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
    } else {
      message = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    test::HttpsConnection slow(port());
    slow.request("GET", "/quick");  // the handshake done before the body's reading begins
    auto sent = std::async(std::launch::async, [&] { slow.sendRaw(message); });
    // The body goes out as fast as it can, far faster than it is read: once its reading has
    // begun, there is always more of it waiting.
    for (int i = 0; i < 10000 && _count->read == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(_count->read, 0U);
    const auto quick = test::HttpsConnection(port()).request("GET", "/quick");
    EXPECT_EQ(quick.status, 200U);
    sent.get();
    const auto answer = slow.readResponse();
    ASSERT_EQ(answer.status, 200U);
    const auto pieces = std::stoul(answer.body);
    EXPECT_GE(pieces, kBodyBytes / (16 * 1024));
    // Answered while the body was still being read, not once it was all read.
    EXPECT_LT(_count->atQuickAnswer, pieces / 2);
    TearDown();
  }
}

}  // namespace
}  // namespace skiffline::http::testing
