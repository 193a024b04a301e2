// Request bodies: streamed through readSome, read whole with a cap, drained or refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/http/body_errors.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_identity.hpp"

namespace skiffline::http::testing {
namespace {

constexpr std::size_t kBigBody = 4 * 1024 * 1024 + 123;

// Records what a handler met while reading its body.
struct BodyOutcome {
  std::promise<std::string> error;
  std::future<std::string> future = error.get_future();
};

Router::Handler readingInto(std::shared_ptr<BodyOutcome> outcome) {
  return [outcome](Request& request) -> asio::awaitable<Response> {
    std::string piece(16 * 1024, '\0');
    std::string caught = "no error";
    try {
      while (co_await request.readSome(asio::buffer(piece))) {
      }
    } catch (const BodyError& e) {
      caught = std::string("BodyError: ") + e.what();
    }
    outcome->error.set_value(caught);
    co_return Response::text(500, "Could not save file", "text/plain");
  };
}

std::string curlPost(std::uint16_t port, const std::string& file, const std::string& extra) {
  auto out = test::makeTempDirectory() + "/echo.bin";
  auto result = test::runCommand("curl -sk --data-binary @" + test::shellQuote(file) + " " + extra +
                                 " -o " + test::shellQuote(out) +
                                 " https://127.0.0.1:" + std::to_string(port) + "/echo");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Bodies : public HttpServerTest {
 protected:
  void startEcho() {
    Router router;
    router.post("/echo", echoHandler());
    router.get("/ok", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "ok", "text/plain");
    });
    router.post("/ignore", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "ignored", "text/plain");
    });
    startServer(std::move(router));
  }
};

TEST_F(Bodies, ContentLengthBodyArrivesByteForByte) {
  startEcho();
  const auto body = randomBytes(kBigBody);
  auto viaBeast = test::httpsRequest(port(), "POST", "/echo", body);
  EXPECT_EQ(viaBeast.status, 200u);
  EXPECT_TRUE(viaBeast.body == body) << viaBeast.body.size();
  // curl announces a body this big with "Expect: 100-continue" and waits for our go-ahead.
  EXPECT_TRUE(curlPost(port(), writeTempFile(body), "") == body);
}

TEST_F(Bodies, ChunkedBodyArrivesByteForByte) {
  startEcho();
  const auto body = randomBytes(kBigBody, 11);
  EXPECT_TRUE(curlPost(port(), writeTempFile(body), "-H 'Transfer-Encoding: chunked'") == body);
  auto viaBeast =
      test::httpsRequest(port(), "POST", "/echo", body, {{"Transfer-Encoding", "chunked"}});
  EXPECT_TRUE(viaBeast.body == body);
}

TEST_F(Bodies, KeepAliveCarriesSeveralRequests) {
  startEcho();
  test::HttpsConnection connection(port());
  // A big body is waited for in batches; the small request after it must still wake us.
  const std::vector<std::size_t> sizes = {100'000, kBigBody, 100'002};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto body = randomBytes(sizes[i], static_cast<unsigned>(i));
    EXPECT_TRUE(connection.request("POST", "/echo", body).body == body);
    EXPECT_EQ(connection.request("GET", "/ok").body, "ok");
  }
}

TEST_F(Bodies, PipelinedRequestsAreAnsweredInOrder) {
  startEcho();
  test::HttpsConnection connection(port());
  connection.sendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.readResponse().body, "hello");
  EXPECT_EQ(connection.readResponse().body, "abc");
  EXPECT_EQ(connection.readResponse().body, "ok");
}

// With the next request already here, an answer waits to go out with the next ones; but not
// for as long as the next one's handler waits on something else than its peer.
TEST_F(Bodies, AnAnswerKeptForTheNextOnesGoesOutWhileTheNextOneWaits) {
  Router router;
  router.get("/ok", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "ok", "text/plain");
  });
  router.get("/wait", [](Request&) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, "waited", "text/plain");
  });
  startServer(std::move(router));
  test::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  test::HttpsConnection connection(port(), options);
  connection.sendRaw(
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.readResponse().body, "ok");
  EXPECT_EQ(connection.readResponse().body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(connection.readResponse().body, "waited");
}

TEST_F(Bodies, RequestsInRecordsThatArriveTogetherAreAllAnswered) {
  // The first request's handler holds the server until both later requests, each in a TLS
  // record of its own, wait in the socket: the server then reads them in one go, and the
  // last one must be found among the bytes already read, not awaited from the socket.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  Router router;
  router.get("/held", [released](Request&) -> asio::awaitable<Response> {
    released.wait_for(std::chrono::seconds(10));
    co_return Response::text(200, "held", "text/plain");
  });
  router.get("/ok", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "ok", "text/plain");
  });
  startServer(std::move(router));
  test::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  test::HttpsConnection connection(port(), options);
  connection.sendRaw("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  connection.sendRaw("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  connection.sendRaw("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  release->set_value();
  EXPECT_EQ(connection.readResponse().body, "held");
  EXPECT_EQ(connection.readResponse().body, "ok");
  EXPECT_EQ(connection.readResponse().body, "ok");
}

TEST_F(Bodies, UnreadBodyIsSkippedWhenSmallAndClosesTheConnectionWhenLarge) {
  startEcho();
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{10 * 1024, true}, {1024 * 1024, false}}) {
    test::HttpsConnection connection(port());
    auto first = connection.request("POST", "/ignore", randomBytes(c.size));
    EXPECT_EQ(first.body, "ignored");
    if (c.kept) {
      EXPECT_FALSE(first.header("connection"));
      EXPECT_EQ(connection.request("GET", "/ok").body, "ok");
    } else {
      EXPECT_EQ(first.header("connection"), "close");
      EXPECT_TRUE(connection.waitForClose());
    }
  }
}

TEST_F(Bodies, BodyThatBreaksOffOrIsMalformedSurfacesAsBodyError) {
  struct Case {
    std::string name;
    std::string raw;
    bool drop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"length",
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + randomBytes(5000), true,
       "BodyError: Request body broke off"},
      {"chunked",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           randomBytes(100),
       true, "BodyError: Request body broke off"},
      {"bad chunk",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
       "BodyError: Malformed request body"},
  };
  for (const auto& c : cases) {
    auto outcome = std::make_shared<BodyOutcome>();
    Router router;
    router.post("/body", readingInto(outcome));
    startServer(std::move(router));
    {
      test::HttpsConnection connection(port());
      connection.sendRaw(c.raw);
      if (c.drop) connection.drop();
      core.waitFor(outcome->future);
    }
    const auto text = outcome->future.get();
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << c.name << ": " << text;
    if (c.drop) {
      // The reason names the peer leaving: a close without close_notify, or a reset (when
      // the client closes with bytes it never read, such as session tickets).
      const auto reason = text.substr(std::min(text.size(), c.expected.size()));
      EXPECT_TRUE(reason == ": stream truncated" || reason == ": Connection reset by peer")
          << c.name << ": " << text;
    }
    TearDown();
  }
}

// Peers that leave in the middle of a body, a hundred times each way, are the peer's doing: a
// line, not a handler's error report with its stack, and the repeats are counted, not written.
TEST_F(Bodies, BodiesCutByTheirPeersAreCountedNotReportedEach) {
  constexpr int kCutsEach = 100;
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"length", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"a\":"},
      {"chunked", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n{"},
  };
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto allEnded = std::make_shared<std::promise<void>>();
  auto allEndedFuture = allEnded->get_future();
  Router router;
  // As the JSON routes do: the whole body or the BodyError, which the handler lets through.
  router.post("/body", [=](Request& request) -> asio::awaitable<Response> {
    struct Count {
      std::shared_ptr<std::atomic<int>> ended;
      std::shared_ptr<std::promise<void>> all;
      ~Count() {
        if (++*ended == 2 * kCutsEach) all->set_value();
      }
    } count{ended, allEnded};
    co_await request.readAll();
    co_return Response::text(200, "read", "text/plain");
  });
  startServer(std::move(router));
  test::StderrCapture capture;
  for (const auto& c : cases) {
    for (int i = 0; i < kCutsEach; ++i) {
      test::HttpsConnection connection(port());
      connection.sendRaw(c.raw);
      connection.drop();
    }
  }
  core.waitFor(allEndedFuture);
  // The server still serves; its answer also shows the last line was written.
  test::HttpsConnection after(port());
  EXPECT_EQ(after.request("POST", "/body", "{}").status, 200u);
  const auto written = capture.finish();
  const auto lines = std::count(written.begin(), written.end(), '\n');
  EXPECT_GE(lines, 1) << written;
  EXPECT_LE(lines, 3) << written;
  EXPECT_NE(written.find("Request body broke off"), std::string::npos) << written;
  EXPECT_EQ(written.find("Error thrown by handler"), std::string::npos) << written;
  EXPECT_EQ(written.find(" 0# "), std::string::npos) << "no stack: " << written;
}

TEST_F(Bodies, BodyOverTheReadAllLimitIs413AndClosesTheConnection) {
  Router router;
  router.post("/json", [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(200, co_await request.readAll(), "application/json");
  });
  router.post("/small", [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(200, co_await request.readAll(1000), "application/json");
  });
  startServer(std::move(router));
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      // Announced beyond the 16 MiB cap: refused before anything is read.
      {"announced", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n" +
                        std::string(1000, 'a')},
      {"chunked", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      std::string("800\r\n") + std::string(0x800, 'a') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    test::HttpsConnection connection(port());
    connection.sendRaw(c.raw);
    auto result = connection.readResponse();
    EXPECT_EQ(result.status, 413u) << c.name;
    EXPECT_EQ(result.body, R"({"message":"Request body too large"})") << c.name;
    EXPECT_EQ(result.header("content-type"), "application/json") << c.name;
    EXPECT_TRUE(connection.waitForClose()) << c.name;
  }
  EXPECT_EQ(test::httpsRequest(port(), "POST", "/small", std::string(1000, 'b')).status, 200u);
}

}  // namespace
}  // namespace skiffline::http::testing
