#include <future>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/http_client.hpp"
#include "test_http_server.hpp"
#include "tls_identity.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;

// Short, so that the never-answering peer does not hold the suite up.
constexpr auto kShortCallLimit = 500ms;
constexpr auto kRegisterPath = "/api/skiffline/v2/register";

struct Outcome {
  std::optional<ClientResponse> response;
  std::optional<HttpClientError> error;
};

asio::awaitable<Outcome> attempt(HttpClient client, std::string url, boost::json::value body) {
  try {
    // Awaited into a variable first: GCC 12 mishandles co_await inside braced initializers.
    auto response = co_await client.postJson(std::move(url), std::move(body));
    co_return Outcome{std::move(response), std::nullopt};
  } catch (const HttpClientError& e) {
    co_return Outcome{std::nullopt, e};
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sClientIdentity = test::makeIdentity();
    sServerIdentity = test::makeIdentity();
  }

  HttpClient client() const {
    return createClient(sClientIdentity, {.timeLimit = kShortCallLimit});
  }

  // One call against one fresh server; returns what each side saw.
  std::pair<Outcome, test::SeenRequest> callOnce(
      Reply reply, const std::optional<StoredSecurityContext>& serverIdentity = sServerIdentity,
      boost::json::value body = boost::json::object{}) {
    test::TestHttpServer server(_context, serverIdentity);
    auto seen = asio::co_spawn(_context, server.serveOne(reply), asio::use_future);
    auto outcome = asio::co_spawn(
        _context, attempt(client(), server.url(kRegisterPath), std::move(body)), asio::use_future);
    _context.run();
    _context.restart();
    return {outcome.get(), seen.get()};
  }

  static inline StoredSecurityContext sClientIdentity;
  static inline StoredSecurityContext sServerIdentity;
  asio::io_context _context;
};

TEST_F(HttpClientTest, PostCarriesCompactJsonWithItsHeadersAndTheClientCertificate) {
  const auto body = boost::json::parse(
      R"({"alias":"Käpt'n","version":"2.0","port":53317,"extra":{"list":[1,2.5,true,null]}})");
  const auto [outcome, seen] = callOnce({.status = 200}, sServerIdentity, body);

  ASSERT_TRUE(outcome.response) << outcome.error->what();
  const std::string expectedText = boost::json::serialize(body);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, kRegisterPath);
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.contentLength, std::to_string(expectedText.size()));
  EXPECT_EQ(seen.body, expectedText);
  EXPECT_EQ(seen.clientFingerprint, sClientIdentity.certificateHash);
}

TEST_F(HttpClientTest, SucceedsOnlyForStatusesFrom200To299WithReadableAnswers) {
  const struct {
    Reply reply;
    bool succeeds;
  } cases[] = {
      {{.status = 200}, true},
      {{.status = 200, .contentType = "text/plain", .body = "fine"}, true},
      {{.status = 200, .contentType = "application/json; charset=utf-8", .body = R"({"a":1})"},
       true},
      {{.status = 299, .contentType = "application/json", .body = ""}, true},
      {{.status = 404, .contentType = "application/json", .body = R"({"message":"x"})"}, false},
      {{.status = 412, .contentType = "text/plain", .body = "no"}, false},
      {{.status = 500}, false},
      {{.status = 200, .contentType = "application/json", .body = "{not json"}, false},
  };
  // All calls overlap on one client, as answers to several announcements would.
  const auto sharedClient = client();
  std::vector<std::unique_ptr<test::TestHttpServer>> servers;
  std::vector<std::future<test::SeenRequest>> served;
  std::vector<std::future<Outcome>> outcomes;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<test::TestHttpServer>(_context, sServerIdentity));
    served.push_back(asio::co_spawn(_context, servers.back()->serveOne(c.reply), asio::use_future));
    outcomes.push_back(asio::co_spawn(
        _context, attempt(sharedClient, servers.back()->url(kRegisterPath), boost::json::object{}),
        asio::use_future));
  }
  _context.run();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto outcome = outcomes[i].get();
    const auto& reply = cases[i].reply;
    EXPECT_EQ(outcome.response.has_value(), cases[i].succeeds)
        << reply.status << " " << reply.contentType << " " << reply.body;
    if (outcome.error) {
      ASSERT_TRUE(outcome.error->response()) << "failure should carry the answer";
      EXPECT_EQ(outcome.error->response()->status, reply.status);
    }
  }
  for (auto& request : served) EXPECT_EQ(request.get().method, "POST");
}

TEST_F(HttpClientTest, JsonAnswerIsParsed) {
  const auto [outcome, seen] =
      callOnce({.status = 200, .contentType = "application/json", .body = R"({"a":[1]})"});
  ASSERT_TRUE(outcome.response);
  ASSERT_TRUE(outcome.response->json);
  EXPECT_EQ(*outcome.response->json, boost::json::parse(R"({"a":[1]})"));
}

TEST_F(HttpClientTest, AcceptsAnExpiredWronglyNamedSelfSignedServerCertificate) {
  const auto expired = test::makeIdentity(test::CertificateDates::expired, "elsewhere.invalid");
  const auto [outcome, seen] = callOnce({.status = 200}, expired);
  EXPECT_TRUE(outcome.response) << outcome.error->what();
}

TEST_F(HttpClientTest, CallsPlainHttpUrlsOverTcp) {
  const auto [outcome, seen] = callOnce({.status = 200}, std::nullopt);
  EXPECT_TRUE(outcome.response) << outcome.error->what();
  EXPECT_EQ(seen.body, "{}");
}

TEST_F(HttpClientTest, FailsWhenThePeerDoesNotAnswerProperly) {
  const Reply::Behaviour behaviours[] = {Reply::Behaviour::neverAnswer,
                                         Reply::Behaviour::closeWithoutAnswer};
  for (const auto behaviour : behaviours) {
    const auto [outcome, seen] = callOnce({.behaviour = behaviour});
    EXPECT_FALSE(outcome.response) << static_cast<int>(behaviour);
    EXPECT_EQ(seen.method, "POST");
  }
}

TEST_F(HttpClientTest, FailsWhenTheConnectionIsRefused) {
  std::string url;
  {
    // A port that was free a moment ago and has nobody listening now.
    asio::ip::tcp::acceptor probe(_context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    url = "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + kRegisterPath;
  }
  auto outcome =
      asio::co_spawn(_context, attempt(client(), url, boost::json::object{}), asio::use_future);
  _context.run();
  EXPECT_TRUE(outcome.get().error);
}

// Captures the client's log lines while alive, at `level` and above (the log's own is info).
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
      : _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kCapacity)) {
    _sink->set_pattern("%v");
    log::httpClient()->sinks().push_back(_sink);
    log::httpClient()->set_level(level);
  }
  ~LogCapture() {
    log::httpClient()->sinks().pop_back();
    log::httpClient()->set_level(spdlog::level::info);
  }
  std::vector<std::string> lines() const {
    auto lines = _sink->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  static constexpr std::size_t kCapacity = 64;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
};

TEST_F(HttpClientTest, LogsTheRequestAndTheResponse) {
  LogCapture capture;
  test::TestHttpServer server(_context, sServerIdentity);
  const auto url = server.url(kRegisterPath);
  auto served = asio::co_spawn(
      _context, server.serveOne({.status = 200, .contentType = "text/plain", .body = "a\nb"}),
      asio::use_future);
  auto outcome =
      asio::co_spawn(_context, attempt(client(), url, {{"alias", "x"}}), asio::use_future);
  _context.run();
  served.get();
  ASSERT_TRUE(outcome.get().response);

  // The peer's text is escaped into one line: it cannot forge log lines of its own.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"*** Request ***", "uri: " + url, "data:", R"({"alias":"x"})",
                                      "", "*** Response ***", "uri: " + url, "status: 200",
                                      "Response Text:", R"(a\x0Ab)", ""}));
}

// At the log's own level (info) a call that went well writes nothing: a busy network makes
// thousands an hour. A failed one says which call failed and why.
TEST_F(HttpClientTest, AtInfoOnlyFailuresAreLogged) {
  const struct {
    unsigned status;
    std::vector<std::string> logged;
  } cases[] = {{200, {}}, {412, {"*** Request failed ***", "uri: @URL@", "Response status 412", ""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture capture(spdlog::level::info);
    test::TestHttpServer server(_context, sServerIdentity);
    const auto url = server.url(kRegisterPath);
    auto served = asio::co_spawn(
        _context, server.serveOne({.status = c.status, .contentType = "text/plain", .body = "b"}),
        asio::use_future);
    auto outcome =
        asio::co_spawn(_context, attempt(client(), url, {{"alias", "x"}}), asio::use_future);
    _context.run();
    _context.restart();
    served.get();
    EXPECT_EQ(outcome.get().response.has_value(), c.status == 200);
    auto expected = c.logged;
    for (auto& line : expected)
      if (line == "uri: @URL@") line = "uri: " + url;
    EXPECT_EQ(capture.lines(), expected);
  }
}

TEST_F(HttpClientTest, ReplyIsReadUpTo64KiBAndOnlyAnExcerptIsLogged) {
  for (const std::size_t size : {kMaxAnswerBytes, kMaxAnswerBytes + 1}) {
    LogCapture capture;
    test::TestHttpServer server(_context, sServerIdentity);
    auto served = asio::co_spawn(
        _context,
        server.serveOne(
            {.status = 200, .contentType = "text/plain", .body = std::string(size, 'r')}),
        asio::use_future);
    auto outcome = asio::co_spawn(_context, attempt(client(), server.url(kRegisterPath), {}),
                                  asio::use_future);
    _context.run();
    _context.restart();
    const auto result = outcome.get();
    if (size > kMaxAnswerBytes) {
      // The client stops reading (the server sees its reply cut) and the call fails.
      EXPECT_TRUE(result.error) << size;
      continue;
    }
    served.get();
    ASSERT_TRUE(result.response) << result.error->what();
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string(kLoggedResponseExcerpt, 'r') + "... (" +
                                           std::to_string(size) + " bytes)");
  }
}

TEST_F(HttpClientTest, LogsAFailureWithTheAnswerItCarries) {
  LogCapture capture;
  test::TestHttpServer server(_context, sServerIdentity);
  const auto url = server.url(kRegisterPath);
  auto served = asio::co_spawn(
      _context,
      server.serveOne(
          {.status = 412, .contentType = "application/json", .body = R"({ "message" : "no" })"}),
      asio::use_future);
  auto outcome =
      asio::co_spawn(_context, attempt(client(), url, boost::json::object{}), asio::use_future);
  _context.run();
  served.get();
  ASSERT_TRUE(outcome.get().error);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 5u + 9u);
  EXPECT_EQ(lines[5], "*** Request failed ***");
  EXPECT_EQ(lines[6], "uri: " + url);
  EXPECT_EQ(lines[7], "Response status 412");
  EXPECT_EQ(std::vector(lines.begin() + 8, lines.end()),
            (std::vector<std::string>{"*** Response ***", "uri: " + url, "status: 412",
                                      "Response Text:", R"({ "message" : "no" })", ""}));
}

}  // namespace
}  // namespace skiffline
