/*
 * Checks how a server describes itself to peers, and what it publishes and logs when a peer
 * registers. Answers are compared as exact text with one expected description, which info and
 * register share. Register tests note the number of heard devices first and compare against it
 * afterwards, so that earlier entries do not matter. Time passes on the fixture's injected clock,
 * which lets the limit on repeated calls be tested to the millisecond.
 */
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/https_client.hpp"

namespace skiffline::testing {
namespace {

class InfoTest : public ServerTest {
 protected:
  // Builds the expected body as text, so the order of the keys and the absence of spaces count
  // too. The fingerprint is the running server's own, and `download` is the one part a test can
  // choose.
  std::string info(bool download = false) const {
    return R"({"alias":"Receiver","version":"2.0","deviceModel":"headless","deviceType":"desktop",)"
           R"("fingerprint":")" +
           fingerprint() + R"(","download":)" + (download ? "true" : "false") + "}";
  }
};

TEST_F(InfoTest, AnswersBothVersionsWithTrimmedAliasAndServerFingerprint) {
  for (const char* path : {"/api/skiffline/v1/info", "/api/skiffline/v2/info"}) {
    auto answer = request("GET", path);
    EXPECT_EQ(answer.status, 200u) << path;
    EXPECT_EQ(answer.body, info()) << path;
    EXPECT_EQ(answer.header("content-type"), "application/json") << path;
  }
}

// The server's own fingerprint means that it has reached itself, which gets 412. A foreign one or
// none gets the normal description.
TEST_F(InfoTest, RefusesOnlyItsOwnFingerprint) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"?fingerprint=" + fingerprint(), 412, R"({"message":"Self-discovered"})"},
      {"?fingerprint=SOMEONE-ELSE", 200, info()},
      {"", 200, info()},
  };
  for (const auto& c : cases) {
    auto answer = request("GET", "/api/skiffline/v2/info" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
}

TEST_F(InfoTest, HeadGivesTheHeadersOfGetWithoutBody) {
  auto get = request("GET", "/api/skiffline/v1/info");
  auto head = request("HEAD", "/api/skiffline/v1/info");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), "application/json");
  // The length is that of the body GET would send, not the zero bytes that came with this answer.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST_F(InfoTest, ReportsDownloadWhileFilesAreOfferedToBrowsers) {
  // An empty WebSendState is enough: the answer depends on its being set, not on any file in it.
  setState([](ServerState s) { return s.copyWith({.webSendState = WebSendState{}}); });
  EXPECT_EQ(request("GET", "/api/skiffline/v2/info").body, info(true));
}

TEST_F(InfoTest, RegisterRefusesMalformedBodies) {
  // In order: not an object, not JSON, no alias, no fingerprint, and an invalid byte pair. In the
  // last, C3 begins a two-byte character but 28 cannot continue one. It stands in an ordinary
  // string because a raw string would keep the escapes as text.
  const std::string bodies[] = {
      "[]",
      "not json",
      R"({"fingerprint":"F1"})",
      R"({"alias":"Peer"})",
      std::string(R"({"alias":"P)") + "\xC3\x28" + R"(","fingerprint":"F1"})",  // bad UTF-8
  };
  auto heardBefore = heardDevices().size();
  for (const auto& body : bodies) {
    for (const char* path : {"/api/skiffline/v1/register", "/api/skiffline/v2/register"}) {
      auto answer = post(path, body);
      EXPECT_EQ(answer.status, 400u) << body;
      EXPECT_EQ(answer.body, R"({"message":"Request body malformed"})") << body;
    }
  }
  EXPECT_EQ(heardDevices().size(), heardBefore);
  EXPECT_TRUE(receiveLog().empty());
}

// Refused like the info request with this fingerprint, and the server must not list itself among
// the heard devices.
TEST_F(InfoTest, RegisterWithOwnFingerprintPublishesNothing) {
  auto heardBefore = heardDevices().size();
  auto answer = post("/api/skiffline/v2/register",
                     R"({"alias":"Me","fingerprint":")" + fingerprint() + "\"}");
  EXPECT_EQ(answer.status, 412u);
  EXPECT_EQ(answer.body, R"({"message":"Self-discovered"})");
  EXPECT_EQ(heardDevices().size(), heardBefore);
}

TEST_F(InfoTest, RegisterPublishesThePeerWithDefaultsAndAnswersInfo) {
  auto heardBefore = heardDevices().size();
  auto answer = post("/api/skiffline/v1/register", R"({"alias":"Peer","fingerprint":"F1"})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, info());

  auto heard = heardDevices();
  ASSERT_EQ(heard.size(), heardBefore + 1);
  // The body gave just alias and fingerprint. The address comes from the connection, and the
  // remaining fields show the defaults for what a peer leaves out.
  EXPECT_EQ(heard.back(), (Device{.ip = "127.0.0.1",
                                  .version = "1.0",
                                  .port = 53317,
                                  .https = true,
                                  .fingerprint = "F1",
                                  .alias = "Peer",
                                  .deviceModel = std::nullopt,
                                  .deviceType = DeviceType::desktop,
                                  .download = false}));
  EXPECT_TRUE(_receiveLog->contains(
      R"([DISCOVER/TCP] Received "/register" HTTP request: Peer (127.0.0.1))"));
}

TEST_F(InfoTest, RegisterKeepsPeerTextsOutOfTheLogStructure) {
  // In the raw string the backslash and n reach the server as a JSON escape, which decodes to a
  // real newline. The log must show it as the four characters \x0A, or the peer could begin a log
  // line of its own.
  post("/api/skiffline/v2/register", R"({"alias":"Peer\nFAKE LINE","fingerprint":"F2"})");
  EXPECT_TRUE(_receiveLog->contains(
      R"([DISCOVER/TCP] Received "/register" HTTP request: Peer\x0AFAKE LINE (127.0.0.1))"));
}

// A peer calling again and again is answered every time, as a peer that registers twice in
// a row would be; what it says is published (and logged) once per interval.
TEST_F(InfoTest, RegisterCallsFromOneAddressArePublishedOncePerInterval) {
  const auto heardBefore = heardDevices().size();
  const auto logBefore = receiveLog().size();
  // Every alias brings its own fingerprint, so the calls have nothing but their address in common.
  const auto registerAs = [this](const std::string& alias) {
    const auto answer = post("/api/skiffline/v2/register",
                             R"({"alias":")" + alias + R"(","fingerprint":"F-)" + alias + R"("})");
    EXPECT_EQ(answer.status, 200u) << alias;
    EXPECT_EQ(answer.body, info()) << alias;
  };
  registerAs("first");
  for (int i = 0; i < 20; ++i) registerAs("flood" + std::to_string(i));
  // Stops one millisecond short of the interval, so "early" is still held back; the last
  // millisecond completes it for "later". The interval runs from the published call, since the
  // held back ones in between do not extend it.
  clock.advance(kRegisterInterval - std::chrono::milliseconds(1));
  registerAs("early");
  clock.advance(std::chrono::milliseconds(1));
  registerAs("later");

  const auto heard = heardDevices();
  // Of 23 answered calls two are published, and the log grows by the same two.
  ASSERT_EQ(heard.size(), heardBefore + 2);
  EXPECT_EQ(heard[heardBefore].alias, "first");
  EXPECT_EQ(heard[heardBefore + 1].alias, "later");
  EXPECT_EQ(receiveLog().size(), logBefore + 2);
}

// An alias is cut where it comes in, so a megabyte of one is neither kept nor logged.
TEST_F(InfoTest, RegisterCutsTheAliasAndTheModelTo256Characters) {
  const auto heardBefore = heardDevices().size();
  std::string alias;
  // Two-byte characters tell a cut by characters from one by bytes: the expected alias has twice
  // as many bytes as kMaxAliasCharacters. A cut by bytes would leave half of the characters.
  for (int i = 0; i < 500'000; ++i) alias += "\u00e4";  // ä: two bytes in UTF-8
  const std::string model(1'000'000, 'm');
  const auto answer =
      post("/api/skiffline/v2/register",
           R"({"alias":")" + alias + R"(","deviceModel":")" + model + R"(","fingerprint":"F1"})");
  // The body of about 2 MB is accepted; the texts are shortened, not refused.
  EXPECT_EQ(answer.status, 200u);
  auto heard = heardDevices();
  ASSERT_EQ(heard.size(), heardBefore + 1);
  std::string cut;
  for (std::size_t i = 0; i < kMaxAliasCharacters; ++i) cut += "\xC3\xA4";
  EXPECT_EQ(heard.back().alias, cut);
  EXPECT_EQ(heard.back().deviceModel, std::string(kMaxAliasCharacters, 'm'));
  const auto lines = receiveLog();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[DISCOVER/TCP] Received \"/register\" HTTP request: " + cut + " (127.0.0.1)");
}

TEST_F(InfoTest, OversizedJsonBodyIsRefusedUnread) {
  test::HttpsConnection connection(port());
  // Announces 17000000 bytes but sends one. An answer can come only if the server decides by the
  // announced length, without waiting for the body.
  connection.sendRaw(
      "POST /api/skiffline/v2/register HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n{");
  auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, R"({"message":"Request body too large"})");
}

}  // namespace
}  // namespace skiffline::testing
