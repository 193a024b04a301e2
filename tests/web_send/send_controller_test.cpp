// The web-send routes, without a web-send state (the state of every run) and with one that
// the test puts into the server state.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "util/answer_channel.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "web_send/send_controller.hpp"

namespace skiffline::testing {
namespace {

constexpr const char* kPrepare = "/api/skiffline/v2/prepare-download";
constexpr const char* kDownload = "/api/skiffline/v2/download";
constexpr const char* kAsset = "TAMBLIX is running";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kInvalidSession = R"({"message":"Invalid sessionId."})";
constexpr const char* kLoopback = "127.0.0.1";

struct Expected {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;
  std::string contentType;
};

void expectAnswers(const std::vector<Expected>& cases,
                   const std::function<test::HttpResult(const Expected&)>& send) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = send(c);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("content-type"), c.contentType);
  }
}

class SendTest : public ServerTest {
 protected:
  test::HttpResult send(const Expected& c) { return request(c.method, c.target); }

  // Offers two files: one held in memory, one on disk.
  void offer(bool autoAccept) {
    const auto onDisk = destination() + "/offered.bin";
    std::ofstream(onDisk, std::ios::binary) << "disk bytes";
    WebSendState offered{
        .files = {{"f1", WebSendFile{.file = FileDto{.id = "f1",
                                                     .fileName = "docs/a b.txt",
                                                     .size = 5,
                                                     .fileType = FileType::text},
                                     .bytes = Bytes{'h', 'e', 'l', 'l', 'o'}}},
                  {"f2", WebSendFile{.file = FileDto{.id = "f2",
                                                     .fileName = "offered.bin",
                                                     .size = 10,
                                                     .fileType = FileType::other},
                                     .path = onDisk}}},
        .autoAccept = autoAccept,
    };
    setState([&](ServerState s) { return s.copyWith({.webSendState = offered}); });
  }

  std::string downloadAnswer() const {
    return R"({"info":{"alias":"Receiver","version":"2.0","deviceModel":"headless",)"
           R"("deviceType":"desktop","fingerprint":")" +
           fingerprint() +
           R"(","download":true},"sessionId":"127.0.0.1","files":{)"
           R"("f1":{"id":"f1","fileName":"docs/a b.txt","size":5,"fileType":"text/plain"},)"
           R"("f2":{"id":"f2","fileName":"offered.bin","size":10,"fileType":"application/octet-stream"}}})";
  }

  std::optional<WebSendSession> browserSession() {
    // The state is a copy: it must outlive the pointer found in it.
    const auto current = state();
    const auto* found = current->webSendState->sessions.find(kLoopback);
    return found ? std::optional<WebSendSession>(*found) : std::nullopt;
  }

  // Writes the decision into the waiting session's channel on the core thread.
  void decide(bool accept) {
    core.runOnCore([&] {
      service()
          .serverUtils()
          .getState()
          .webSendState->sessions.at(kLoopback)
          .responseHandler->write(accept);
    });
  }

  bool waitingForDecision() {
    return eventually([](const auto& s) {
      const auto* session = s->webSendState->sessions.find(kLoopback);
      return session && session->responseHandler;
    });
  }
};

TEST_F(SendTest, WithoutWebSendStateEveryRouteRefuses) {
  const std::string notInitialized = R"({"message":"Web send not initialized."})";
  expectAnswers(
      {
          {"GET", "/", 403, kAsset, kHtml},
          {"GET", "/main.js", 403, kAsset, kHtml},
          {"HEAD", "/main.js", 403, "", kHtml},
          {"GET", "/i18n.json", 403, notInitialized, "application/json"},
          {"POST", kPrepare, 403, notInitialized, "application/json"},
          {"GET", kDownload, 400, R"({"message":"Missing sessionId."})", "application/json"},
          {"GET", std::string(kDownload) + "?sessionId=127.0.0.1&fileId=f1", 403, kInvalidSession,
           "application/json"},
      },
      [this](const Expected& c) { return send(c); });
}

TEST_F(SendTest, WithWebSendStateServesPageScriptAndTexts) {
  offer(true);
  expectAnswers(
      {
          {"GET", "/i18n.json", 200,
           R"({"waiting":0,"rejected":0,"files":0,"fileName":0,"size":0})", "application/json"},
      },
      [this](const Expected& c) { return send(c); });
  // The page and its script themselves are the share page's (web_share_test).
  for (const auto& [target, type] : {std::pair{"/", kHtml},
                                     std::pair{"/main.js", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(target);
    const auto answer = request("GET", target);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), type);
    EXPECT_NE(answer.body, kAsset);
  }
}

TEST_F(SendTest, AutoAcceptedBrowserDownloadsEveryOfferedFile) {
  offer(true);
  auto prepared = test::httpsRequest(port(), "POST", kPrepare, {},
                                     {{"User-Agent", "Mozilla/5.0 (X11; Linux) Firefox/120.0"}});
  EXPECT_EQ(prepared.status, 200u);
  EXPECT_EQ(prepared.body, downloadAnswer());
  auto session = browserSession();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->ip, kLoopback);
  EXPECT_EQ(session->responseHandler, nullptr);
  EXPECT_EQ(session->deviceInfo, "Firefox (Linux)");

  auto memory = request("GET", std::string(kDownload) + "?sessionId=127.0.0.1&fileId=f1");
  EXPECT_EQ(memory.status, 200u);
  EXPECT_EQ(memory.body, "hello");
  EXPECT_EQ(memory.header("content-type"), "application/octet-stream");
  EXPECT_EQ(memory.header("content-disposition"), R"(attachment; filename="docs-a%20b.txt")");
  EXPECT_EQ(memory.header("content-length"), "5");

  // A real browser-like client: curl writes the file under the name it was given.
  auto url =
      "https://127.0.0.1:" + std::to_string(port()) + kDownload + "?sessionId=127.0.0.1&fileId=f2";
  auto fromDisk = test::runCommand("curl -sk -D - " + test::shellQuote(url));
  auto text = fromDisk.output;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(text.find("content-disposition: attachment; filename=\"offered.bin\"\r\n"),
            std::string::npos)
      << fromDisk.output;
  EXPECT_NE(text.find("content-length: 10\r\n"), std::string::npos) << fromDisk.output;
  EXPECT_NE(text.find("\r\n\r\ndisk bytes"), std::string::npos) << fromDisk.output;
}

TEST_F(SendTest, DownloadRefusesWrongSessionsAndFiles) {
  offer(true);
  ASSERT_EQ(request("POST", kPrepare).status, 200u);
  const std::string base = std::string(kDownload) + "?sessionId=127.0.0.1";
  expectAnswers(
      {
          {"GET", base, 400, R"({"message":"Missing fileId."})", "application/json"},
          {"GET", base + "&fileId=nope", 403, R"({"message":"Invalid fileId."})",
           "application/json"},
          {"GET", std::string(kDownload) + "?sessionId=10.0.0.1&fileId=f1", 403, kInvalidSession,
           "application/json"},
      },
      [this](const Expected& c) { return send(c); });

  // The session of another address, asked for from here.
  setState([](ServerState s) {
    return s.copyWith({.webSendState = updateSession(*s.webSendState, kLoopback,
                                                     [](const WebSendSession& session) {
                                                       auto moved = session;
                                                       moved.ip = "10.213.0.7";
                                                       return moved;
                                                     })});
  });
  auto answer = request("GET", base + "&fileId=f1");
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, kInvalidSession);
}

TEST_F(SendTest, WaitsForTheDecisionAndRefusesDownloadsMeanwhile) {
  offer(false);
  auto prepared = std::async(std::launch::async, [this] { return request("POST", kPrepare); });
  ASSERT_TRUE(waitingForDecision());
  auto early = request("GET", std::string(kDownload) + "?sessionId=127.0.0.1&fileId=f1");
  EXPECT_EQ(early.status, 403u);
  EXPECT_EQ(early.body, kInvalidSession);

  decide(true);
  auto answer = prepared.get();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, downloadAnswer());
  EXPECT_EQ(request("GET", std::string(kDownload) + "?sessionId=127.0.0.1&fileId=f1").status, 200u);
  // Naming the accepted session needs no second decision.
  EXPECT_EQ(request("POST", std::string(kPrepare) + "?sessionId=127.0.0.1").body, downloadAnswer());
}

TEST_F(SendTest, RejectionRemovesTheSession) {
  offer(false);
  auto prepared = std::async(std::launch::async, [this] { return request("POST", kPrepare); });
  ASSERT_TRUE(waitingForDecision());
  decide(false);
  auto answer = prepared.get();
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, R"({"message":"File transfer rejected."})");
  EXPECT_FALSE(browserSession().has_value());
  EXPECT_EQ(request("GET", std::string(kDownload) + "?sessionId=127.0.0.1&fileId=f1").body,
            kInvalidSession);
}

TEST_F(SendTest, ChannelClosedWithoutDecisionGivesTheGenericError) {
  offer(false);
  auto prepared = std::async(std::launch::async, [this] { return request("POST", kPrepare); });
  ASSERT_TRUE(waitingForDecision());
  core.runOnCore([&] {
    service()
        .serverUtils()
        .getState()
        .webSendState->sessions.at(kLoopback)
        .responseHandler->close();
  });
  auto answer = prepared.get();
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Internal Server Error");
}

TEST(UpdateSession, ReplacesOneSessionInPlaceAndRefusesUnknownIds) {
  WebSendState state{.sessions = {{"a", WebSendSession{.sessionId = "a", .ip = "1"}},
                                  {"b", WebSendSession{.sessionId = "b", .ip = "2"}}},
                     .autoAccept = true};
  auto updated = updateSession(state, "a", [](const WebSendSession& s) {
    return s.copyWith({.deviceInfo = std::string("Chrome")});
  });
  EXPECT_EQ(updated.sessions.begin()->first, "a");
  EXPECT_EQ(updated.sessions.at("a").deviceInfo, "Chrome");
  EXPECT_EQ(updated.sessions.at("b"), state.sessions.at("b"));
  EXPECT_TRUE(updated.autoAccept);
  EXPECT_THROW(updateSession(state, "c", [](const WebSendSession& s) { return s; }),
               std::out_of_range);
}

TEST(DispositionFileName, EncodesLikeAUriComponentAfterFlatteningFolders) {
  const std::pair<std::string, std::string> cases[] = {
      {"docs/a b.txt", "docs-a%20b.txt"},
      {"A-z_0.9!~*'().bin", "A-z_0.9!~*'().bin"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"a\"b;c%d", "a%22b%3Bc%25d"},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(dispositionFileName(name), encoded) << name;
}

}  // namespace
}  // namespace skiffline::testing
