// Cancel by the sender, the show token, and the closing of sessions that ended or were abandoned.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/https_client.hpp"
#include "temp_folder.hpp"

namespace skiffline::testing {
namespace {

constexpr const char* kCancelV1 = "/api/skiffline/v1/cancel";
constexpr const char* kCancelV2 = "/api/skiffline/v2/cancel";
// The refused cancels here are all compared with this one text, whatever the reason for the
// refusal.
constexpr const char* kNoPermission = R"({"message":"No permission"})";

class CancelTest : public ServerTest {
 protected:
  Prepared prepareAs(const std::string& info, const Sizes& sizes = {}) {
    auto answer =
        post("/api/skiffline/v2/prepare-upload", prepareBody({{"f1", "a.txt"}}, info, sizes));
    EXPECT_EQ(answer.status, 200u);
    noteTokens(answer.body);
    auto session = *state()->session;
    return Prepared{.sessionId = session.sessionId,
                    .tokens = {{"f1", *session.files.receiving("f1").token}}};
  }
  void changeSession(const std::function<ReceiveSessionState(ReceiveSessionState)>& change) {
    setState([&](ServerState s) { return s.copyWith({.session = change(*s.session)}); });
  }
};

// Each case breaks one condition for a cancel and then compares the whole session with its copy
// from before the request, so a refusal that changed any compared field would show.
TEST_F(CancelTest, RefusalsLeaveTheSessionAsItWas) {
  EXPECT_EQ(post(kCancelV2).body, kNoPermission);  // no session at all

  auto session = prepareAs(R"({"alias":"S","version":"2.0"})");
  struct Case {
    std::string name;
    std::string target;
    std::function<ReceiveSessionState(ReceiveSessionState)> change;
  };
  // For the cases where the request alone is at fault and the session stays as prepared.
  const auto same = [](ReceiveSessionState s) { return s; };
  const Case cases[] = {
      {"v1 from a sender of version 2.0", kCancelV1, same},
      {"v2 without session id", kCancelV2, same},
      {"v2 with another session id", std::string(kCancelV2) + "?sessionId=nope", same},
      {"from another address", std::string(kCancelV2) + "?sessionId=" + session.sessionId,
       [](ReceiveSessionState s) {
         // The test's requests keep their address, so the stored sender is changed instead to make
         // the two differ.
         s.sender.ip = "10.213.0.9";
         return s;
       }},
      {"finished session", std::string(kCancelV2) + "?sessionId=" + session.sessionId,
       [](ReceiveSessionState s) { return s.copyWith({.status = SessionStatus::finished}); }},
      {"finished with errors", std::string(kCancelV2) + "?sessionId=" + session.sessionId,
       [](ReceiveSessionState s) {
         return s.copyWith({.status = SessionStatus::finishedWithErrors});
       }},
  };
  // Every case starts again from this copy; otherwise the changed address or a finished status
  // would carry over and cause the next refusal.
  const auto original = *state()->session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    changeSession([&](ReceiveSessionState) { return c.change(original); });
    const auto before = state()->session;
    auto answer = post(c.target);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, kNoPermission);
    EXPECT_EQ(state()->session, before);
  }
  EXPECT_TRUE(receiveLog().size() == 2u);  // only the session's two opening lines
}

TEST_F(CancelTest, V1AcceptsSendersOfVersionOneOrWithoutVersion) {
  for (const char* info : {R"({"alias":"S","version":"1.0"})", R"({"alias":"S"})"}) {
    SCOPED_TRACE(info);
    prepareAs(info);
    auto answer = post(kCancelV1);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{}");
    // The answer may come before the session is gone, and the next round needs it gone to prepare
    // its own.
    ASSERT_TRUE(eventually([](const auto& s) { return !s->session; }));
  }
}

TEST_F(CancelTest, V2OfAWaitingSessionNeedsNoSessionId) {
  prepareAs(R"({"alias":"S"})");
  // prepareAs returns with the token already given out, so the status is set back by hand. In the
  // refusal cases above, the same request without an id gets 403 because the session is no longer
  // waiting.
  changeSession(
      [](ReceiveSessionState s) { return s.copyWith({.status = SessionStatus::waiting}); });
  EXPECT_EQ(post(kCancelV2).status, 200u);
}

TEST_F(CancelTest, CancelledSessionIsClosedSoANewTransferCanBegin) {
  auto session = prepareAs(R"({"alias":"S"})");
  auto answer = post(std::string(kCancelV2) + "?sessionId=" + session.sessionId);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "{}");
  ASSERT_TRUE(eventually([](const auto& s) { return !s->session; }));

  // The token was valid until the cancel; with no session left the upload gets 409, and a second
  // cancel is refused like one that never had a session.
  auto upload = post(uploadTarget(session, "f1"), "x");
  EXPECT_EQ(upload.status, 409u);
  EXPECT_EQ(upload.body, R"({"message":"No session"})");
  EXPECT_EQ(post(std::string(kCancelV2) + "?sessionId=" + session.sessionId).body, kNoPermission);
  prepare({{"f1", "next.txt"}});
}

TEST_F(CancelTest, UploadOfACancelledSessionKeepsItsBytesButRecordsNothing) {
  auto old = prepareAs(R"({"alias":"S"})", {{"f1", 200000}});
  const auto body = randomBytes(200000);
  test::HttpsConnection upload(port());
  upload.sendRaw("POST " + uploadTarget(old, "f1") + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000));
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("f1").status == FileStatus::sending;
  }));
  EXPECT_EQ(post(std::string(kCancelV2) + "?sessionId=" + old.sessionId).status, 200u);
  ASSERT_TRUE(eventually([](const auto& s) { return !s->session; }));
  auto next = prepare({{"n1", "new.txt"}});

  upload.sendRaw(body.substr(1000));
  auto answer = upload.readResponse();
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"message":"Server is in invalid state"})");
  EXPECT_TRUE(sameBytes(readFile(destination() + "/a.txt"), body));
  auto current = *state()->session;
  EXPECT_EQ(current.sessionId, next.sessionId);
  EXPECT_EQ(current.files.receiving("n1").status, FileStatus::queue);
}

// A session cut short takes away the folders it made that stayed empty, once its last upload
// has ended; folders that were there before, and those that hold a file, stay.
TEST_F(CancelTest, ASessionCutShortTakesAwayTheEmptyFoldersItMade) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool byUser;
  };
  for (const auto& c : {Case{"the sender cancels", false}, Case{"the user cancels", true}}) {
    const fs::path base = destination();
    fs::remove_all(base);
    fs::create_directories(base / "keep" / "empty-before");
    constexpr std::int64_t kBig = 400'000;  // past what is read whole: its file is made first
    const auto session = prepare(
        {{"small", "made/small.txt"}, {"big", "keep/new/deeper/big.bin"}, {"never", "n/c.txt"}},
        {{"small", 5}, {"big", kBig}});
    ASSERT_EQ(post(uploadTarget(session, "small"), "small").status, 200u) << c.what;

    test::HttpsConnection big(port());
    big.sendRaw("POST " + uploadTarget(session, "big") +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBig) +
                "\r\n\r\nsome");
    bool made = false;
    for (int i = 0; i < 1000 && !made; ++i) {
      made = fs::exists(base / "keep" / "new" / "deeper");
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(made) << c.what;

    if (c.byUser) {
      ASSERT_TRUE(core.runOnCore(
          [&] { return receiveController().cancelByUser(session.sessionId); }))
          << c.what;
    } else {
      EXPECT_EQ(post(std::string(kCancelV2) + "?sessionId=" + session.sessionId).status, 200u);
    }
    ASSERT_TRUE(eventually([](const auto& s) { return !s->session; })) << c.what;
    big.drop();

    const std::set<std::string> kept = {"keep", "keep/empty-before", "made", "made/small.txt"};
    bool tidied = false;
    for (int i = 0; i < 1000 && !tidied; ++i) {
      try {
        tidied = test::listTree(base) == kept;
      } catch (const fs::filesystem_error&) {
        // A folder went while the listing walked it.
      }
      if (!tidied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(test::listTree(base), kept) << c.what;
  }
}

class ShowTest : public ServerTest {};

TEST_F(ShowTest, AnswersOnlyTheShowToken) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"?token=" + std::string(kShowToken), 200, "{}"},
      {"?token=wrong", 403, R"({"message":"Invalid token"})"},
      {"?token=", 403, R"({"message":"Invalid token"})"},
      {"", 403, R"({"message":"Invalid token"})"},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/skiffline/v1/show", "/api/skiffline/v2/show"}) {
      auto answer = post(path + c.query);
      EXPECT_EQ(answer.status, c.status) << path << c.query;
      EXPECT_EQ(answer.body, c.body) << path << c.query;
    }
  }
  EXPECT_TRUE(receiveLog().empty());
  EXPECT_FALSE(state()->session.has_value());
}

// GCC 12 takes the copy of the empty optional<std::string> made below (configured.showToken,
// reset) for a read of the string it does not hold: a known false positive of its
// -Wmaybe-uninitialized on a disengaged optional; silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(ShowTest, TokenComesFromTheEnvironment) {
  ::setenv("SKIFFLINE_SHOW_TOKEN", "from-the-environment", 1);
  auto configured = options();
  configured.showToken.reset();
  startService(configured);
  ::unsetenv("SKIFFLINE_SHOW_TOKEN");
  EXPECT_EQ(post("/api/skiffline/v2/show?token=from-the-environment").status, 200u);
  EXPECT_EQ(post("/api/skiffline/v2/show?token=" + std::string(kShowToken)).status, 403u);
}
#pragma GCC diagnostic pop

class AbandonedSessionTest : public ServerTest {
 protected:
  // Measures both the injected clock, which decides when a session is idle, and the real sleeps,
  // which give the repeated check time to run.
  static constexpr std::chrono::milliseconds kIdle{100};
  void SetUp() override {
    ServerTest::SetUp();
    auto configured = options();
    configured.sessionIdleTimeout = kIdle;
    startService(configured);
  }
};

TEST_F(AbandonedSessionTest, IsClosedAfterItsIdleTime) {
  prepare({{"f1", "a.txt"}});
  // The injected clock has not moved: however often the check runs, the session stays.
  std::this_thread::sleep_for(kIdle * 3);
  ASSERT_TRUE(state()->session.has_value());
  // Moving the clock by exactly the limit is enough; the session need not be idle for longer than
  // that.
  clock.advance(kIdle);
  EXPECT_TRUE(eventually([](const auto& s) { return !s->session; }));
  prepare({{"f1", "next.txt"}});
}

TEST_F(AbandonedSessionTest, IsClosedWhenNoUploadBeginsInItsFirstUploadTime) {
  auto configured = options();
  // Idle time is 10 s and the first upload's limit 100 ms, so advancing by 100 ms can close the
  // session for the missing upload alone.
  configured.sessionIdleTimeout = kIdle * 100;
  configured.firstUploadTimeout = kIdle;
  startService(configured);
  const auto session = prepare({{"f1", "a.txt"}});
  clock.advance(kIdle);
  EXPECT_TRUE(eventually([](const auto& s) { return !s->session; }));
  // The limit of 100 ms is logged in whole seconds, hence "0 s".
  EXPECT_TRUE(_receiveLog->contains("Closing session " + session.sessionId +
                                    ": its sender has begun no upload in 0 s."));
  // Once an upload has begun, only the idle time counts.
  const auto next = prepare({{"f1", "a.txt"}, {"f2", "b.txt"}});
  // f2 is still to come, so the session does not end with this upload.
  EXPECT_EQ(post(uploadTarget(next, "f1"), "a").status, 200u);
  // One second is ten times the first upload's limit but well below the 10 s of idle time.
  clock.advance(kIdle * 10);
  std::this_thread::sleep_for(kIdle * 3);
  EXPECT_TRUE(state()->session.has_value());
}

TEST_F(AbandonedSessionTest, IsKeptWhileAnUploadIsUnderWay) {
  auto session = prepare({{"f1", "slow.bin"}, {"f2", "b.bin"}}, {{"f1", 10000}});
  const auto body = randomBytes(10000);
  test::HttpsConnection upload(port());
  upload.sendRaw("POST " + uploadTarget(session, "f1") +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body.substr(0, 100));
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("f1").status == FileStatus::sending;
  }));
  clock.advance(kIdle * 10);
  std::this_thread::sleep_for(kIdle * 3);
  ASSERT_TRUE(state()->session.has_value());
  upload.sendRaw(body.substr(100));
  EXPECT_EQ(upload.readResponse().status, 200u);
  EXPECT_TRUE(sameBytes(readFile(destination() + "/slow.bin"), body));
}

// A sender killed or cut off mid-upload that offers again gets in at once: with none of its
// uploads and none of its connections left, its session has lost its sender, and goes as an
// idle one goes. While an upload of it is under way, or another connection of that address is
// open (a second send from the same device), the offer is refused; another device's is refused
// throughout.
TEST_F(AbandonedSessionTest, ItsSenderComingBackWithNothingLeftGetsInAndNobodyElseDoes) {
  constexpr const char* kPrepareV2 = "/api/skiffline/v2/prepare-upload";
  const auto first = prepare({{"f1", "big.bin"}, {"f2", "b.bin"}}, {{"f1", 1000000}});
  const auto again = prepareBody({{"n1", "next.txt"}});
  auto upload = std::make_unique<test::HttpsConnection>(port());
  upload->sendRaw("POST " + uploadTarget(first, "f1") +
                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                  randomBytes(100000));
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("f1").status == FileStatus::sending;
  }));
  EXPECT_EQ(post(kPrepareV2, again).status, 409u) << "an upload is under way";
  EXPECT_EQ(prepareStatusFrom("127.0.0.2", {{"g1", "other.txt"}}), 409u);

  upload->drop();  // the sender is killed
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("f1").status == FileStatus::failed;
  }));
  EXPECT_EQ(prepareStatusFrom("127.0.0.2", {{"g1", "other.txt"}}), 409u);
  {
    test::HttpsConnection stillThere(port());
    EXPECT_EQ(stillThere.request("GET", "/api/skiffline/v2/info").status, 200u);
    EXPECT_EQ(post(kPrepareV2, again).status, 409u) << "a connection of it is open";
    stillThere.drop();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (connectionsFrom("127.0.0.1") > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(connectionsFrom("127.0.0.1"), 0u);
  EXPECT_TRUE(state()->session.has_value()) << "kept until its sender came back";

  const auto second = prepare({{"n1", "next.txt"}});
  EXPECT_NE(second.sessionId, first.sessionId);
  EXPECT_TRUE(_receiveLog->contains("Closing session " + first.sessionId +
                                    ": its sender came back with a new offer, none of its "
                                    "uploads or connections left."));
  EXPECT_TRUE(std::filesystem::is_empty(destination())) << "no partial file left";
  EXPECT_EQ(post(uploadTarget(second, "n1"), "n").status, 200u);
  EXPECT_EQ(readFile(destination() + "/next.txt"), "n");
}

}  // namespace
}  // namespace skiffline::testing
