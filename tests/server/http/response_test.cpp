// What the layer adds to every answer, and how text, bytes and files are sent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/url/parse.hpp>

#include "server/http/response_writer.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "support/test_identity.hpp"
#include "support/whole_process.hpp"

namespace skiffline::http::testing {
namespace {

TEST(ContentTypeForText, AddsUtf8CharsetOnlyToNonAsciiTextWithoutOne) {
  struct Case {
    std::optional<std::string_view> type;
    std::string_view body;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"application/json", "{}", "application/json"},
      {"application/json", "{\"alias\":\"Jürgen\"}", "application/json; charset=utf-8"},
      {"text/html; charset=utf-8", "<p>é</p>", "text/html; charset=utf-8"},
      {"text/plain;Charset=\"UTF-8\"", "é", "text/plain;Charset=\"UTF-8\""},
      {"text/plain; format=flowed", "é", "text/plain; format=flowed; charset=utf-8"},
      {std::nullopt, "plain", std::nullopt},
      {std::nullopt, "é", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeForText(c.type, c.body), c.expected) << c.body;
}

TEST(HttpDate, IsImfFixdate) {
  EXPECT_EQ(httpDate(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

class Answers : public HttpServerTest {};

TEST_F(Answers, CarryDateAndPoweredByUnlessTheHandlerSetsThem) {
  Router router;
  router.get("/plain", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "{}", "application/json");
  });
  router.get("/own", [](Request&) -> asio::awaitable<Response> {
    auto response = Response::text(200, "{}", "application/json");
    response.headers.set("date", "Mon, 01 Jan 2001 00:00:00 GMT");
    response.headers.set("X-Powered-By", "Custom");
    co_return response;
  });
  startServer(std::move(router));
  auto plain = test::httpsRequest(port(), "GET", "/plain");
  EXPECT_TRUE(std::regex_match(
      plain.header("date").value_or(""),
      std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
  EXPECT_EQ(plain.header("x-powered-by"), "Skiffline");
  EXPECT_EQ(plain.header("content-length"), "2");
  auto own = test::httpsRequest(port(), "GET", "/own");
  EXPECT_EQ(own.header("date"), "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(own.header("x-powered-by"), "Custom");
}

TEST_F(Answers, NonAsciiTextGetsUtf8CharsetAndBytesDoNot) {
  const std::string json = "{\"alias\":\"Jürgen\"}";
  Router router;
  router.get("/json", [&](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, json, "application/json");
  });
  router.get("/ascii", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(403, R"({"message":"No permission"})", "application/json");
  });
  router.get("/bytes", [&](Request&) -> asio::awaitable<Response> {
    co_return Response::binary(200, json, "application/octet-stream");
  });
  startServer(std::move(router));
  auto nonAscii = test::httpsRequest(port(), "GET", "/json");
  EXPECT_EQ(nonAscii.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(nonAscii.body, json);
  auto ascii = test::httpsRequest(port(), "GET", "/ascii");
  EXPECT_EQ(ascii.header("content-type"), "application/json");
  EXPECT_EQ(ascii.body, R"({"message":"No permission"})");
  EXPECT_EQ(test::httpsRequest(port(), "GET", "/bytes").header("content-type"),
            "application/octet-stream");
}

TEST_F(Answers, RequestExposesDecodedQueryHeadersAndPeerAddress) {
  Router router;
  router.get("/who", [](Request& request) -> asio::awaitable<Response> {
    std::ostringstream text;
    text << request.path() << '|' << request.query("name").value_or("<none>") << '|'
         << request.query("missing").value_or("<none>") << '|'
         << request.query("flag").value_or("<none>") << '|' << request.query("a b").value_or("")
         << '|' << request.header("X-CUSTOM").value_or("<none>") << '|' << request.remoteIp();
    co_return Response::text(200, text.str(), "text/plain");
  });
  startServer(std::move(router));
  auto result =
      test::httpsRequest(port(), "GET", "/who?fl%61g&name=J%C3%BCrgen+M&a+b=x=y%25&name=second", {},
                         {{"x-custom", "v"}});
  EXPECT_EQ(result.body, "/who|Jürgen M|<none>||x=y%|v|127.0.0.1");
}

// Targets as peers send them take a one-pass split; anything unusual goes to the full URI
// parser. Both must come to the same parts, and refuse the same targets.
TEST(SplitTarget, AgreesWithTheFullParserOnEveryKindOfTarget) {
  const std::vector<std::string> targets = {
      "/", "/api/skiffline/v2/upload?sessionId=a-1&fileId=f%2F1&token=x+y",
      "/?", "/a?b?c", "/a?", "/a/./b/../c;p=1:@!$'()*,", "/%41%7e", "/%4", "/%zz", "/a?%",
      "/a?%g1", "//host/path", "/a#frag", "/a?q#frag", "/a b", "/a?b c", "/a[b]", "/\x7f",
      "/caf\xc3\xa9", "http://h/p?q", "p?q", "*", ""};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto parts = splitTarget(target);
    auto url = boost::urls::parse_uri_reference(target);
    ASSERT_EQ(parts.has_value(), !target.empty() && url.has_value());
    if (!parts) continue;
    const auto path = url->encoded_path();
    EXPECT_EQ(parts->path, path.empty() ? std::string_view("/")
                                        : std::string_view(path.data(), path.size()));
    EXPECT_EQ(parts->hasQuery, url->has_query());
    const auto query = url->encoded_query();
    EXPECT_EQ(parts->rawQuery, std::string_view(query.data(), query.size()));
  }
}

// What the answer's header is written as: byte for byte what Beast's own serializer makes.
TEST(HeaderText, IsWhatBeastsSerializerWrites) {
  namespace bhttp = boost::beast::http;
  const auto beastText = [](bhttp::response<bhttp::empty_body>& head) {
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    serializer.split(true);
    std::string text;
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done()) {
      std::size_t taken = 0;
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto piece : boost::beast::buffers_range_ref(buffers)) {
          text.append(static_cast<const char*>(piece.data()), piece.size());
          taken += piece.size();
        }
      });
      if (!ec) serializer.consume(taken);
    }
    return text;
  };
  struct Case {
    unsigned status;
    unsigned version;
    bool keepAlive;
    const char* reason;
  };
  for (const auto& c : {Case{200, 11, true, ""}, Case{500, 11, false, ""}, Case{404, 10, true, ""},
                        Case{403, 10, false, ""}, Case{599, 11, true, ""}, Case{204, 11, true, "Fine"}}) {
    SCOPED_TRACE(c.status);
    bhttp::response<bhttp::empty_body> head;
    head.result(c.status);
    head.version(c.version);
    if (*c.reason) head.reason(c.reason);
    head.set(bhttp::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
    head.set("X-Powered-By", "Skiffline");
    head.set("X-Custom", "");
    head.insert("Set-Cookie", "a=1");
    head.insert("Set-Cookie", "b=2");
    head.keep_alive(c.keepAlive);
    EXPECT_EQ(http::detail::headerText(head), beastText(head));
  }
}

class FileAnswers : public HttpServerTest {
 protected:
  void startWithFile(std::optional<std::uint64_t> announced) {
    Router router;
    router.get("/download", [this, announced](Request&) -> asio::awaitable<Response> {
      auto response = Response::file(200, FileBody{path, announced, {}, {}});
      response.headers.set("content-type", "application/octet-stream");
      co_return response;
    });
    startServer(std::move(router));
  }

  // What the file answers told their observer so far; takeTold() empties it.
  std::vector<FileSent> told() {
    const std::lock_guard lock(_toldMutex);
    return _told;
  }
  std::vector<FileSent> takeTold() {
    const std::lock_guard lock(_toldMutex);
    return std::exchange(_told, {});
  }

  const std::string content = randomBytes(3 * 1024 * 1024 + 17);
  const std::string path = writeTempFile(content);
  std::mutex _toldMutex;
  std::vector<FileSent> _told;
};

// Whoever follows a file answer hears its bytes grow and then, once, how it ended, with every
// byte that went: a finished download must not show less than it sent.
TEST_F(FileAnswers, TheEndOfAFileAnswerIsToldWithAllItsBytes) {
  const struct {
    std::optional<std::uint64_t> announced;
    bool complete;
    std::uint64_t bytes;
  } cases[] = {
      {content.size(), true, content.size()},
      {std::nullopt, true, content.size()},  // chunked
      {content.size() - 17, true, content.size() - 17},
      {content.size() + 100, false, content.size()},
  };
  Router router;
  router.get("/download", [this, &cases](Request& request) -> asio::awaitable<Response> {
    const auto& c = cases[std::stoul(request.query("case").value_or("0"))];
    co_return Response::file(200, FileBody{path, c.announced, {}, [this](const FileSent& sent) {
                                             const std::lock_guard lock(_toldMutex);
                                             _told.push_back(sent);
                                           }});
  });
  startServer(std::move(router));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.bytes);
    test::runCommand("curl -sk -o /dev/null 'https://127.0.0.1:" + std::to_string(port()) +
                     "/download?case=" + std::to_string(i) + "'");
    ASSERT_TRUE(test::eventually([&] { return !told().empty() && told().back().ended; },
                                 std::chrono::seconds(10)));
    const auto events = takeTold();
    EXPECT_EQ(events.back().complete, c.complete);
    EXPECT_EQ(events.back().bytes, c.bytes);
    for (std::size_t e = 0; e + 1 < events.size(); ++e) {
      EXPECT_FALSE(events[e].ended);
      EXPECT_LT(events[e].bytes, e + 2 < events.size() ? events[e + 1].bytes : c.bytes + 1);
    }
  }
}

TEST_F(FileAnswers, FileIsStreamedWithItsAnnouncedLength) {
  startWithFile(content.size());
  auto out = test::makeTempDirectory() + "/out.bin";
  auto curl = test::runCommand("curl -sk -o " + test::shellQuote(out) +
                               " -w '%{http_code}' https://127.0.0.1:" + std::to_string(port()) +
                               "/download");
  EXPECT_EQ(curl.output, "200");
  std::ifstream in(out, std::ios::binary);
  std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(received == content) << "received " << received.size() << " bytes";
  auto head = test::httpsRequest(port(), "HEAD", "/download");
  EXPECT_EQ(head.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(FileAnswers, FileWithoutLengthIsChunked) {
  startWithFile(std::nullopt);
  test::HttpsConnection connection(port());
  auto result = connection.request("GET", "/download");
  EXPECT_EQ(result.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(result.header("content-length"));
  EXPECT_TRUE(result.body == content);
  EXPECT_EQ(connection.request("GET", "/download").status, 200u);  // still usable
}

TEST_F(FileAnswers, FileShorterThanAnnouncedEndsTheConnection) {
  startWithFile(content.size() + 1000);
  EXPECT_ANY_THROW(test::httpsRequest(port(), "GET", "/download"));
}

TEST_F(FileAnswers, FileLongerThanAnnouncedIsCutToTheAnnouncedLength) {
  startWithFile(1000);
  test::HttpsConnection connection(port());
  EXPECT_EQ(connection.request("GET", "/download").body, content.substr(0, 1000));
  EXPECT_EQ(connection.request("GET", "/download").body, content.substr(0, 1000));
}

TEST_F(Answers, MissingFileIs500) {
  Router router;
  router.get("/download", [](Request&) -> asio::awaitable<Response> {
    co_return Response::file(200, FileBody{"/nonexistent/file", 10, {}, {}});
  });
  startServer(std::move(router));
  auto result = test::httpsRequest(port(), "GET", "/download");
  EXPECT_EQ(result.status, 500u);
  EXPECT_EQ(result.body, "Internal Server Error");
}

}  // namespace
}  // namespace skiffline::http::testing
