// Which handler answers a request, and what the layer answers when none can.
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/https_client.hpp"
#include "support/stderr_capture.hpp"

namespace skiffline::http::testing {
namespace {

Router::Handler answering(std::string text) {
  return [text](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, text, "text/plain");
  };
}

class Routing : public HttpServerTest {};

TEST_F(Routing, FirstAddedMatchingRouteAnswers) {
  Router router;
  router.post("/a", answering("first"));
  router.post("/a", answering("second"));
  router.post("/b", answering("b"));
  startServer(std::move(router));
  EXPECT_EQ(test::httpsRequest(port(), "POST", "/a").body, "first");
  EXPECT_EQ(test::httpsRequest(port(), "POST", "/b").body, "b");
}

TEST_F(Routing, MethodIsComparedUpperCased) {
  Router router;
  router.get("/hello", answering("got"));
  router.post("/hello", answering("posted"));
  startServer(std::move(router));
  struct Case {
    std::string method;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"get", "got"}, {"pOsT", "posted"}, {"GET", "got"}}) {
    test::HttpsConnection connection(port());
    connection.sendRaw(c.method + " /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto result = connection.readResponse();
    EXPECT_EQ(result.status, 200u) << c.method;
    EXPECT_EQ(result.body, c.body) << c.method;
  }
}

TEST_F(Routing, PathMustMatchWholeAndCaseSensitively) {
  Router router;
  router.get("/api/x", answering("x"));
  startServer(std::move(router));
  struct Case {
    std::string target;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{{"/api/x", 200},
                                         {"/api/x?fileId=1", 200},
                                         {"/API/x", 404},
                                         {"/api/x/", 404},
                                         {"/api", 404},
                                         {"/api/xy", 404}}) {
    EXPECT_EQ(test::httpsRequest(port(), "GET", c.target).status, c.status) << c.target;
  }
}

TEST_F(Routing, UnknownRouteIs404RouteNotFound) {
  startServer(Router{});
  auto result = test::httpsRequest(port(), "GET", "/nothing");
  EXPECT_EQ(result.status, 404u);
  EXPECT_EQ(result.body, "Route not found");
}

TEST_F(Routing, HeadOnGetRouteSendsGetHeadersWithoutBody) {
  Router router;
  router.get("/page", [](Request&) -> asio::awaitable<Response> {
    auto response = Response::text(403, "TAMBLIX is running", "text/html; charset=utf-8");
    response.headers.set("x-extra", "1");
    co_return response;
  });
  startServer(std::move(router));
  test::HttpsConnection connection(port());
  auto head = connection.request("HEAD", "/page");
  // A body sent after the HEAD answer would garble this second answer.
  auto get = connection.request("GET", "/page");
  EXPECT_EQ(head.status, 403u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "18");
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("x-extra"), "1");
  EXPECT_EQ(get.status, 403u);
  EXPECT_EQ(get.body, "TAMBLIX is running");
}

TEST_F(Routing, UnparsableRequestIs400AndClosesConnection) {
  Router router;
  router.get("/", answering("root"));
  startServer(std::move(router));
  for (std::string raw :
       {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "hello there\r\n\r\n"}) {
    test::HttpsConnection connection(port());
    connection.sendRaw(raw);
    auto result = connection.readResponse();
    EXPECT_EQ(result.status, 400u) << raw;
    EXPECT_EQ(result.body, "Bad Request") << raw;
    EXPECT_EQ(result.header("content-type"), "text/plain") << raw;
    EXPECT_TRUE(connection.waitForClose()) << raw;
  }
}

TEST_F(Routing, ThrowingHandlerGives500AndReportsToStderr) {
  Router router;
  router.post("/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("disk on fire");
    co_return Response{};
  });
  startServer(std::move(router));
  test::StderrCapture capture;
  auto result = test::httpsRequest(port(), "POST", "/boom?fileId=7&token=secret-token");
  auto report = capture.finish();
  EXPECT_EQ(result.status, 500u);
  EXPECT_EQ(result.body, "Internal Server Error");
  EXPECT_EQ(result.header("content-type"), "text/plain");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(report, match,
                                std::regex(R"(ERROR - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d[^\n]*\n)"
                                           R"(POST /boom\?fileId=7&token=<redacted>\n)"
                                           R"(Error thrown by handler\.\n)"
                                           R"(disk on fire\n)"
                                           R"(.+)")))
      << report;
  EXPECT_EQ(report.find("secret-token"), std::string::npos);
}

TEST_F(Routing, ServerKeepsServingAfterAHandlerThrows) {
  Router router;
  router.get("/boom", [](Request&) -> asio::awaitable<Response> {
    throw 42;  // not even a std::exception
    co_return Response{};
  });
  router.get("/ok", answering("ok"));
  startServer(std::move(router));
  test::StderrCapture capture;
  test::HttpsConnection connection(port());
  EXPECT_EQ(connection.request("GET", "/boom").status, 500u);
  EXPECT_EQ(connection.request("GET", "/ok").body, "ok");
}

}  // namespace
}  // namespace skiffline::http::testing
