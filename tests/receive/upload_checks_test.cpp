// The checks an upload passes before its body is read, in their order.

#include <string>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace skiffline::testing {
namespace {

// Posts uploads to a running server and checks the status, the body and often the last log line of
// the answer. Before a test, SetUp prepares a session of two files, and valid() builds a correct
// query from it. A test then spoils one thing, either in the query or in the server's state
// through setState, so that the refusal can be put down to that one check. The second file also
// keeps the session open once the first is saved.
class UploadChecksTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    session = prepare({{"f1", "a.txt"}, {"f2", "b.txt"}});
  }

  std::string v2(const std::string& query) { return "/api/skiffline/v2/upload?" + query; }
  std::string valid(const std::string& fileId = "f1") {
    return "sessionId=" + session.sessionId + "&fileId=" + fileId +
           "&token=" + session.token(fileId);
  }

  Prepared session;
};

struct Refusal {
  unsigned status;
  std::string body;
  std::string logLine;
};

// The log is read after the answer came back: its line was written before the answer.
void expectRefusal(const test::HttpResult& answer, const Refusal& expected,
                   const std::function<std::vector<std::string>()>& readLog) {
  // The log comes as a callable because the upload is itself an argument of this call: arguments
  // are evaluated in no fixed order, so a log passed by value could be read before the post.
  const auto log = readLog();
  EXPECT_EQ(answer.status, expected.status);
  EXPECT_EQ(answer.body, expected.body);
  // Stops here on an empty log, since back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), expected.logLine);
}

TEST_F(UploadChecksTest, WithoutSessionAnswersNoSession) {
  // The restart drops the session, while valid() still uses the id and token handed out in SetUp.
  stopService();
  startService(options());
  auto answer = post(v2(valid()), "x");
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"message":"No session"})");
}

TEST_F(UploadChecksTest, FromAnotherAddressThanTheSender) {
  setState([](ServerState s) {
    auto session = *s.session;
    session.sender.ip = "10.213.0.9";
    return s.copyWith({.session = session});
  });
  expectRefusal(post(v2(valid()), "x"),
                {403, R"({"message":"Invalid IP address: 127.0.0.1"})",
                 "Invalid ip address: 127.0.0.1 (expected: 10.213.0.9)"},
                [this] { return receiveLog(); });
}

TEST_F(UploadChecksTest, InASessionThatIsNotSending) {
  setState([](ServerState s) {
    return s.copyWith({.session = s.session->copyWith({.status = SessionStatus::finished})});
  });
  expectRefusal(post(v2(valid()), "x"),
                {409, R"({"message":"Recipient is in wrong state"})",
                 "Wrong state: SessionStatus.finished (expected: SessionStatus.sending)"},
                [this] { return receiveLog(); });
}

TEST_F(UploadChecksTest, RefusesMissingAndWrongParameters) {
  const auto token = session.token("f1");
  const auto missing = [](const std::string& log) {
    return Refusal{400, R"({"message":"Missing parameters"})", log};
  };
  struct Case {
    std::string query;
    Refusal refusal;
  };
  // The third row also has a wrong session id, yet expects 400: missing parameters are looked for
  // before any value is compared.
  const Case cases[] = {
      {"fileId=f1&token=" + token,
       missing("Missing parameters: fileId=f1, token=<redacted>, sessionId=null")},
      {"sessionId=" + session.sessionId + "&fileId=f1",
       missing("Missing parameters: fileId=f1, token=null, sessionId=" + session.sessionId)},
      {"sessionId=S&token=" + token,
       missing("Missing parameters: fileId=null, token=<redacted>, sessionId=S")},
      {"sessionId=nope&fileId=f1&token=" + token,
       // A guess is logged as it came, never next to the real id.
       {403, R"({"message":"Invalid session id"})", "Wrong session id: nope"}},
      {"sessionId=" + session.sessionId + "&fileId=zz&token=" + token,
       {403, R"({"message":"Invalid token"})", "Wrong fileId: zz (expected: null)"}},
      {"sessionId=" + session.sessionId + "&fileId=f1&token=" + session.token("f2"),
       {403, R"({"message":"Invalid token"})", "Wrong fileId: f1 (expected: f1)"}},
  };
  // Compared again after the loop, so a refusal that used up a token or touched a file's status
  // would show.
  const auto before = state()->session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expectRefusal(post(v2(c.query), "x"), c.refusal, [this] { return receiveLog(); });
  }
  EXPECT_EQ(state()->session, before);
}

TEST_F(UploadChecksTest, V1NeedsNoSessionId) {
  auto answer = post("/api/skiffline/v1/send?fileId=f1&token=" + session.token("f1"), "x");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, "{}");
}

TEST_F(UploadChecksTest, RejectsSecondUseOfToken) {
  // f2 is still open, so the session outlives this upload and the repeat meets the token check
  // (403), not "No session" (409).
  ASSERT_EQ(post(v2(valid()), "x").status, 200u);
  auto again = post(v2(valid()), "x");
  EXPECT_EQ(again.status, 403u);
  EXPECT_EQ(again.body, R"({"message":"Invalid token"})");
}

TEST_F(UploadChecksTest, RejectsSecondUseOfTokenAfterAFailedUpload) {
  setState([](ServerState s) {
    auto& files = s.session.value().files;
    files.setDesiredName(*files.positionOf("f1"), "../out.txt");
    return s;
  });
  EXPECT_EQ(post(v2(valid()), "x").status, 500u);
  EXPECT_EQ(post(v2(valid()), "x").status, 403u);
}

}  // namespace
}  // namespace skiffline::testing
