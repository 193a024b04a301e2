// Limits that keep one peer from holding the server: header size, time, connections, the port.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "server/http/body_errors.hpp"
#include "server/http/tls_context.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "support/test_identity.hpp"

namespace skiffline::http::testing {
namespace {

using namespace std::chrono_literals;

// Only the limit under test is short, so that a slow machine cannot trip the others.
ServerOptions withShort(std::chrono::steady_clock::duration ServerOptions::*limit) {
  ServerOptions options;
  options.*limit = 200ms;
  return options;
}

Router okRouter() {
  Router router;
  router.get("/ok", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "ok", "text/plain");
  });
  return router;
}

class Limits : public HttpServerTest {};

TEST_F(Limits, HeaderOver16KiBIs400) {
  startServer(okRouter());
  struct Case {
    std::size_t headerValueSize;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{{15 * 1024, 200}, {17 * 1024, 400}}) {
    auto result = test::httpsRequest(port(), "GET", "/ok", {},
                                     {{"x-filler", std::string(c.headerValueSize, 'f')}});
    EXPECT_EQ(result.status, c.status) << c.headerValueSize;
  }
}

TEST_F(Limits, SilentOrSlowPeersAreCutOffWithoutAnswer) {
  // No TLS handshake at all.
  startServer(okRouter(), withShort(&ServerOptions::handshakeTimeout));
  EXPECT_EQ(test::plainTcpExchange(port(), ""), "");
  TearDown();
  // A request header that never ends.
  startServer(okRouter(), withShort(&ServerOptions::headerTimeout));
  test::HttpsConnection slowHeader(port());
  slowHeader.sendRaw("GET /ok HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(slowHeader.readUntilClosed(), "");
  TearDown();
  // A keep-alive connection left idle after its request.
  startServer(okRouter(), withShort(&ServerOptions::idleTimeout));
  test::HttpsConnection idle(port());
  EXPECT_EQ(idle.request("GET", "/ok").body, "ok");
  EXPECT_TRUE(idle.waitForClose());
}

TEST_F(Limits, StalledBodyBreaksOffAsBodyError) {
  struct Case {
    std::size_t contentLength;
    std::string sent;
  };
  // The big body is waited for in batches: what did come must not keep it alive for ever.
  for (const auto& c :
       std::vector<Case>{{1000, "only this"}, {512 * 1024, std::string(20'000, 'x')}}) {
    auto caught = std::make_shared<std::promise<std::string>>();
    auto future = caught->get_future();
    Router router;
    router.post("/upload", [caught](Request& request) -> asio::awaitable<Response> {
      std::string piece(4096, '\0');
      try {
        while (co_await request.readSome(asio::buffer(piece))) {
        }
        caught->set_value("no error");
      } catch (const BodyError& e) {
        caught->set_value(e.what());
      }
      co_return Response::text(500, "Could not save file", "text/plain");
    });
    startServer(std::move(router), withShort(&ServerOptions::transferTimeout));
    test::HttpsConnection connection(port());
    connection.sendRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(c.contentLength) + "\r\n\r\n" + c.sent);
    core.waitFor(future);
    EXPECT_EQ(future.get().rfind("Request body stalled", 0), 0u) << c.contentLength;
    TearDown();
  }
}

TEST_F(Limits, BodyThatTricklesInFasterThanTheTimeLimitIsNotCutOff) {
  Router router;
  router.post("/upload", [](Request& request) -> asio::awaitable<Response> {
    std::string piece(16 * 1024, '\0');
    std::size_t total = 0;
    while (const auto n = co_await request.readSome(asio::buffer(piece))) total += n;
    co_return Response::text(200, std::to_string(total), "text/plain");
  });
  ServerOptions options;
  options.transferTimeout = 500ms;
  startServer(std::move(router), options);
  constexpr std::size_t kBody = 512 * 1024;
  constexpr std::size_t kPiece = 1024;
  constexpr int kTrickled = 8;
  test::HttpsConnection connection(port());
  connection.sendRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  // A byte count this small never fills a batch; each piece comes well within the limit.
  for (int i = 0; i < kTrickled; ++i) {
    std::this_thread::sleep_for(150ms);
    connection.sendRaw(std::string(kPiece, 't'));
  }
  connection.sendRaw(std::string(kBody - kTrickled * kPiece, 'r'));
  const auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, std::to_string(kBody));
}

TEST_F(Limits, BodyThatTricklesLessThan1KiBPerTimeLimitIsCutOff) {
  auto caught = std::make_shared<std::promise<std::string>>();
  auto future = caught->get_future();
  Router router;
  router.post("/upload", [caught](Request& request) -> asio::awaitable<Response> {
    std::string piece(4096, '\0');
    try {
      while (co_await request.readSome(asio::buffer(piece))) {
      }
      caught->set_value("no error");
    } catch (const BodyError& e) {
      caught->set_value(e.what());
    }
    co_return Response::text(500, "Could not save file", "text/plain");
  });
  ServerOptions options;
  options.transferTimeout = 500ms;
  startServer(std::move(router), options);
  test::HttpsConnection connection(port());
  connection.sendRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  // Every byte comes well within the limit, but far less than 1 KiB in any 500 ms.
  for (int i = 0; i < 30 && future.wait_for(0ms) != std::future_status::ready; ++i) {
    std::this_thread::sleep_for(100ms);
    try {
      connection.sendRaw("t");
    } catch (const boost::system::system_error&) {
      break;  // cut off
    }
  }
  core.waitFor(future);
  EXPECT_EQ(future.get().rfind("Request body stalled: less than 1024 bytes", 0), 0u);
}

// A chunk-size line, its extension or a trailer that never ends: the server keeps a few KiB
// of it at most, answers 400 and closes, whether the route reads its body or the layer
// drains it after the answer.
TEST_F(Limits, EndlessChunkLinesAndTrailersAreCutOff) {
  Router router;
  router.post("/read", echoHandler());
  router.post("/ignore", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "ignored", "text/plain");
  });
  startServer(std::move(router));
  struct Case {
    std::string name;
    std::string path;
    std::string start;  // the line that never ends, before its endless part
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"size line", "/read", "1", 400},
      {"extension", "/read", "1;", 400},
      {"trailer", "/read", "0\r\nX-Trailer: ", 400},
      {"drained extension", "/ignore", "1;", 200},
  };
  const std::string endless(4 * 1024, 'a');
  for (const auto& c : cases) {
    test::HttpsConnection connection(port());
    connection.sendRaw("POST " + c.path +
                       " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
    // Far more than the server would keep; it stops reading long before the end.
    const std::string filler = c.name == "size line" ? std::string(endless.size(), '1') : endless;
    try {
      for (int i = 0; i < 64; ++i) connection.sendRaw(filler);
    } catch (const boost::system::system_error&) {
      // The server may have closed already.
    }
    const auto answer = connection.readResponse();
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "Bad Request") << c.name;
    }
    EXPECT_TRUE(connection.waitForClose()) << c.name;
  }
}

// One address holds at most its share of connections; a place it gives up is free again.
TEST_F(Limits, OneAddressHoldsAtMost64Connections) {
  startServer(okRouter());
  std::vector<std::unique_ptr<test::HttpsConnection>> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerAddress; ++i)
    held.push_back(std::make_unique<test::HttpsConnection>(port()));
  EXPECT_ANY_THROW(test::HttpsConnection refused(port()));
  held.back()->drop();
  held.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    try {
      admitted = test::httpsRequest(port(), "GET", "/ok").status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);  // the server has not seen the close yet
    }
  }
  EXPECT_TRUE(admitted);
}

// A flood of handshakes from one address is cut down to its budget before any handshake (the
// refused connections fail theirs) while another address is still served; the budget of all
// addresses bounds them together; this machine's own connections are not counted.
TEST_F(Limits, HandshakesBeyondTheBudgetAreClosedBeforeTheHandshake) {
  constexpr int kFlood = 24;
  constexpr double kRarely = 0.001;  // one token per 1000 s: none comes back during the test
  constexpr double kBurst = 4;
  struct Case {
    std::string name;
    HandshakeLimits limits;
    int mostServed;
    bool otherServed;
  };
  const std::vector<Case> cases = {
      {"per address",
       {.countLoopback = true, .perAddressRate = kRarely, .perAddressBurst = kBurst},
       static_cast<int>(kBurst),
       true},
      {"all addresses",
       {.countLoopback = true, .allRate = kRarely, .allBurst = kBurst},
       static_cast<int>(kBurst),
       false},
      {"loopback not counted",
       {.perAddressRate = kRarely, .perAddressBurst = 1, .allRate = kRarely, .allBurst = 1},
       kFlood,
       true},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.handshakes = c.limits;
    startServer(okRouter(), options);
    int served = 0;
    for (int i = 0; i < kFlood; ++i) {
      try {
        test::HttpsConnection connection(port());
        served += connection.request("GET", "/ok").status == 200 ? 1 : 0;
      } catch (const std::exception&) {
      }
    }
    EXPECT_LE(served, c.mostServed) << c.name;
    EXPECT_GE(served, std::min(c.mostServed, static_cast<int>(kBurst))) << c.name;
    // Another address of this machine's loopback, as another device would be.
    const auto other = test::runCommand(
        "curl -sk -o /dev/null -w '%{http_code}' --interface 127.0.0.2 "
        "https://127.0.0.1:" +
        std::to_string(port()) + "/ok");
    EXPECT_EQ(other.output == "200", c.otherServed) << c.name << ": " << other.output;
    TearDown();
  }
}

// Counts the uploads whose handler has begun, so the test knows a request is being served.
struct Started {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool waitFor(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

TEST_F(Limits, AtTheMaximumTheOldestWaitingConnectionMakesRoomButNoRequestIsCutOff) {
  auto started = std::make_shared<Started>();
  Router router = okRouter();
  router.post("/upload", [started](Request& request) -> asio::awaitable<Response> {
    {
      const std::lock_guard lock(started->mutex);
      ++started->count;
    }
    started->changed.notify_all();
    co_return Response::text(200, std::to_string((co_await request.readAll()).size()),
                             "text/plain");
  });
  ServerOptions options;
  options.maxConnections = 2;
  startServer(std::move(router), options);
  const std::string header = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n";
  test::HttpsConnection first(port());
  first.sendRaw(header + "half");
  ASSERT_TRUE(started->waitFor(1));
  test::HttpsConnection second(port());
  second.sendRaw(header + "half");
  ASSERT_TRUE(started->waitFor(2));

  // Both are serving a request: a newcomer is closed at once.
  EXPECT_ANY_THROW(test::HttpsConnection third(port()));
  // Once the second waits for its next request, it is the one that makes room.
  second.sendRaw("done");
  EXPECT_EQ(second.readResponse().body, "8");
  EXPECT_EQ(test::httpsRequest(port(), "GET", "/ok").status, 200u);
  EXPECT_TRUE(second.waitForClose());
  first.sendRaw("done");
  EXPECT_EQ(first.readResponse().body, "8");
}

TEST_F(Limits, StartFailsWhenThePortIsTaken) {
  startServer(okRouter());
  const auto& identity = test::testIdentity();
  auto taken = port();
  EXPECT_THROW(core.runOnCore([&] {
    return Server::start(core.executor(),
                         makeServerTlsContext(identity.privateKeyPem, identity.certificatePem),
                         "127.0.0.1", taken, Router{});
  }),
               boost::system::system_error);
}

}  // namespace
}  // namespace skiffline::http::testing
