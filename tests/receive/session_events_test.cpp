// The receive session tells its followers each change as it happens, and an offer waits for
// whoever decides on it.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "decision/decisions.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"

namespace skiffline::testing {
namespace {

constexpr const char* kPrepareV2 = "/api/skiffline/v2/prepare-upload";
constexpr const char* kRejected = R"({"message":"File transfer rejected."})";

std::string describe(const ReceiveEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SessionOpened>) return "opened " + toString(e.session.status);
        if constexpr (std::is_same_v<E, SessionAccepted>) return "accepted";
        if constexpr (std::is_same_v<E, FileChanged>)
          return e.fileId + " " + toString(e.file.status());
        if constexpr (std::is_same_v<E, SessionEnded>) return "ended " + toString(e.session.status);
        if constexpr (std::is_same_v<E, SessionClosed>)
          return "closed " + std::to_string(static_cast<int>(e.reason));
      },
      event);
}

class SessionEventsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The controller exists only after the base SetUp has started the server, and it is used on
    // the core thread. The subscription belongs to that controller: a test that called
    // startService() again would hear nothing from the new one.
    core.runOnCore([&] {
      receiveController().session().onEvent([this](const ReceiveEvent& event) {
        // Events arrive on the core thread while told() reads from the test thread.
        const std::lock_guard lock(_mutex);
        auto told = describe(event);
        // Progress repeats a file's state with more bytes: the order of states is what counts.
        if (_told.empty() || _told.back() != told) _told.push_back(std::move(told));
      });
    });
  }
  std::vector<std::string> told() {
    const std::lock_guard lock(_mutex);
    return _told;
  }

  std::mutex _mutex;
  std::vector<std::string> _told;
};

TEST_F(SessionEventsTest, TellsEachChangeOfASessionInOrder) {
  const auto session = prepare({{"f1", "a.txt"}, {"f2", "b.txt"}});
  ASSERT_EQ(post(uploadTarget(session, "f1"), "a").status, 200u);
  ASSERT_EQ(post(uploadTarget(session, "f2"), "b").status, 200u);
  // The session closes by itself after the last upload, so the list is compared only once it is
  // gone from the state.
  ASSERT_TRUE(eventually([](const auto& now) { return !now->session; }));
  const auto ended = std::to_string(static_cast<int>(CloseReason::ended));
  // Even with nobody to decide, a session opens as waiting and is accepted as a separate step. The
  // end, which carries the final status, is told before the close, which carries the reason.
  EXPECT_EQ(told(), (std::vector<std::string>{
                        "opened SessionStatus.waiting", "accepted", "f1 FileStatus.sending",
                        "f1 FileStatus.finished", "f2 FileStatus.sending",
                        "f2 FileStatus.finished", "ended SessionStatus.finished", "closed " + ended}));
}

TEST_F(SessionEventsTest, TheStateUpdaterHandsTheSessionToItsOwner) {
  const auto session = prepare({{"f1", "a.txt"}});
  // Clears the session through the general state updater instead of the receive controller, which
  // must still learn of it.
  setState([](ServerState s) { return s.copyWith({.session = nullptr}); });
  EXPECT_FALSE(state()->session.has_value());
  // An upload with a token that was valid a moment ago is refused, so the route no longer sees the
  // session either.
  EXPECT_EQ(post(uploadTarget(session, "f1"), "a").status, 409u) << "the routes read the owner";
  // The reason is "replaced" and not "ended", which tells a session taken away from one that ran
  // its course.
  EXPECT_EQ(told().back(), "closed " + std::to_string(static_cast<int>(CloseReason::replaced)));
}

// A port that holds every question until the test answers it.
class HeldQuestions final : public DecisionPort {
 public:
  // Stores the reply and returns at once, so the core thread is not blocked while the question is
  // open. The test calls the reply later from its own thread.
  void ask(QuestionId id, const Question& question, Reply reply) override {
    const std::lock_guard lock(_mutex);
    _asked.push_back({id, question, std::move(reply)});
    _changed.notify_all();
  }
  void withdraw(QuestionId id) override {
    const std::lock_guard lock(_mutex);
    _withdrawn.push_back(id);
    _changed.notify_all();
  }

  struct Asked {
    QuestionId id;
    Question question;
    Reply reply;
  };
  // The question asked `count`-th, once it is (bounded wait).
  std::optional<Asked> question(std::size_t count = 1) {
    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, std::chrono::seconds(10), [&] { return _asked.size() >= count; }))
      return std::nullopt;
    return _asked[count - 1];
  }
  std::size_t askedCount() {
    const std::lock_guard lock(_mutex);
    return _asked.size();
  }
  // Ids stay in the list, so a question withdrawn before this call is found at once. A false
  // answer comes only after the full ten seconds.
  bool withdrawn(QuestionId id) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(_withdrawn.begin(), _withdrawn.end(), id) != _withdrawn.end();
    });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Asked> _asked;
  std::vector<QuestionId> _withdrawn;
};

class DecisionTest : public ServerTest {
 protected:
  // Replaces the server from SetUp, which accepts offers at once, with one that asks. It has to
  // run before the test makes its offer, as a session of the earlier server does not carry over.
  void startAsking(std::chrono::steady_clock::duration timeout = kQuestionTimeout) {
    _decisions.emplace(core.executor(), _port, DecisionLimits{.timeout = timeout});
    auto asking = options();
    // The server keeps a pointer to the object inside the optional, so _decisions must not be
    // emplaced again or reset while that server runs.
    asking.decisions = &*_decisions;
    startService(asking);
  }
  void TearDown() override {
    // The base stops the server first, because it still points to _decisions. Only then can that
    // be destroyed, on the core thread whose executor it was given.
    ServerTest::TearDown();
    core.runOnCore([&] { _decisions.reset(); });
  }
  std::future<test::HttpResult> prepareLater() {
    // The post blocks until the question is decided, so it needs a thread of its own while the
    // test looks at the question and answers it.
    return std::async(std::launch::async, [this] {
      return post(kPrepareV2, prepareBody({{"f1", "a.txt"}, {"f2", "notes.txt"}},
                                          R"({"alias":"Harbor","deviceModel":"Tab",)"
                                          R"("deviceType":"mobile","fingerprint":"F0"})"));
    });
  }

  // Hides the fixture's private member of the same name, which is the TCP port number; tests get
  // that one from port().
  HeldQuestions _port;
  std::optional<Decisions> _decisions;
};

TEST_F(DecisionTest, AnOfferWaitsForTheDecisionAndBlocksOtherSenders) {
  startAsking();
  auto answer = prepareLater();
  // Once the question is here the session must already exist, so the state can be read without
  // polling.
  const auto asked = _port.question();
  ASSERT_TRUE(asked);
  const auto& offer = std::get<OfferQuestion>(asked->question);
  EXPECT_EQ(offer.senderAlias, "Harbor");
  EXPECT_EQ(offer.sender.ip, "127.0.0.1");
  EXPECT_EQ(offer.sender.deviceType, DeviceType::mobile);
  EXPECT_EQ(offer.fileCount, 2u);
  EXPECT_EQ(offer.firstNames, (std::vector<std::string>{"a.txt", "notes.txt"}));
  EXPECT_EQ(state()->session->status, SessionStatus::waiting);
  // This offer runs on the test thread and is answered at once; if it were queued behind the
  // question, the test would hang until the question timed out.
  EXPECT_EQ(post(kPrepareV2, prepareBody({{"x", "x.txt"}})).status, 409u)
      << "another sender is refused while the question waits";

  // The prepare request gets its answer only after this, so get() must not be called earlier.
  asked->reply(true);
  const auto accepted = answer.get();
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  noteTokens(accepted.body);
  EXPECT_EQ(state()->session->status, SessionStatus::sending);
}

TEST_F(DecisionTest, ADeclinedOrUnansweredOfferIsRefusedAndOpensNoSession) {
  // The short limit keeps the unanswered half of the test quick, but it also applies to the first
  // question, which has to be declined within 300 ms.
  startAsking(std::chrono::milliseconds(300));
  auto declined = prepareLater();
  ASSERT_TRUE(_port.question(1));
  _port.question(1)->reply(false);
  const auto refused = declined.get();
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, kRejected);
  EXPECT_FALSE(state()->session.has_value());

  auto unanswered = prepareLater();
  // Questions are counted over the whole test, so the one for the second offer is number 2.
  const auto asked = _port.question(2);
  ASSERT_TRUE(asked);
  // Nobody replies, so this returns when the limit has passed. The sender sees the same status and
  // text as after a refusal.
  const auto timedOut = unanswered.get();
  EXPECT_EQ(timedOut.status, 403u);
  EXPECT_EQ(timedOut.body, kRejected);
  EXPECT_TRUE(_port.withdrawn(asked->id)) << "the window must stop showing it";
  asked->reply(true);  // too late: nothing happens
  EXPECT_FALSE(state()->session.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(destination()));
}

// Files this device will not accept (a version-control folder's) are no part of the question;
// an offer of nothing else asks nobody and ends at once, as it can bring nothing.
TEST_F(DecisionTest, TheUserIsAskedOnlyAboutFilesThatCanCome) {
  startAsking(std::chrono::seconds(2));
  auto answer = std::async(std::launch::async, [this] {
    // The sizes 3 and 5 tell the files apart: a total of 8 in the question would mean that the
    // skipped file was counted.
    return post(kPrepareV2, prepareBody({{"f1", "a.txt"}, {"f2", "proj/.git/config"}},
                                        std::string(kSenderInfo), {{"f1", 3}, {"f2", 5}}));
  });
  const auto asked = _port.question();
  ASSERT_TRUE(asked);
  const auto& offer = std::get<OfferQuestion>(asked->question);
  EXPECT_EQ(offer.fileCount, 1u);
  EXPECT_EQ(offer.totalBytes, 3u);
  EXPECT_EQ(offer.firstNames, std::vector<std::string>{"a.txt"});
  asked->reply(true);
  const auto accepted = answer.get();
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  noteTokens(accepted.body);
  // The accepted session still waits for a.txt and would refuse the next offer with 409.
  setState([](ServerState s) { return s.copyWith({.session = nullptr}); });

  const auto nothing = post(kPrepareV2, prepareBody({{"g1", "a/.git/HEAD"}}));
  EXPECT_EQ(nothing.status, 200u) << nothing.body;
  EXPECT_TRUE(boost::json::parse(nothing.body).at("files").as_object().empty()) << nothing.body;
  EXPECT_TRUE(eventually([](const auto& now) { return !now->session.has_value(); }));
  // Still the one question from the first offer, so the second was answered without asking.
  EXPECT_EQ(_port.askedCount(), 1u);
}

// A sender that gives up while the user is asked: the card must go, and no session stays open.
// curl gives up by closing its connection after --max-time, as a real sender's time limit does;
// the other one cancels the session through the route while its prepare still waits.
TEST_F(DecisionTest, ASenderThatGivesUpWhileAskedWithdrawsTheQuestion) {
  startAsking();
  auto gaveUp = std::async(std::launch::async, [this] {
    // The -k option accepts the test's own certificate, and the body is quoted for the shell
    // because it is full of double quotes.
    return test::runCommand("curl -sk --max-time 1 -X POST -H 'Content-Type: application/json' "
                            "--data-binary " +
                            test::shellQuote(prepareBody({{"f1", "a.txt"}})) + " https://127.0.0.1:" +
                            std::to_string(port()) + kPrepareV2);
  });
  const auto first = _port.question(1);
  ASSERT_TRUE(first);
  // get() returns when curl has exited, so its connection is gone before the withdrawal is
  // checked.
  EXPECT_NE(gaveUp.get().exitCode, 0) << "curl gave up waiting";
  EXPECT_TRUE(_port.withdrawn(first->id)) << "a closed connection withdraws the question";
  EXPECT_TRUE(eventually([](const auto& now) { return !now->session; }));
  first->reply(true);  // too late: nothing opens

  auto cancelled = prepareLater();
  // That a second question comes at all shows that the first session is gone, since an open one
  // would refuse the offer without asking.
  const auto second = _port.question(2);
  ASSERT_TRUE(second);
  // The cancel names no session, because the sender learns the session id only from the answer it
  // is still waiting for.
  EXPECT_EQ(post("/api/skiffline/v2/cancel", "").status, 200u);
  EXPECT_TRUE(_port.withdrawn(second->id)) << "the cancelled session's question goes with it";
  // The waiting request is not left hanging: it gets the same status as a declined offer.
  EXPECT_EQ(cancelled.get().status, 403u);
  EXPECT_TRUE(eventually([](const auto& now) { return !now->session; }));
  EXPECT_TRUE(std::filesystem::is_empty(destination()));
}

// Watching for a sender that leaves must not mistake a request sent ahead on the same
// connection for its leaving, nor eat it: both requests are answered in order.
TEST_F(DecisionTest, ARequestSentAheadWhileAskedIsNotTakenForLeaving) {
  startAsking();
  const auto body = prepareBody({{"f1", "a.txt"}});
  auto pipelined = std::async(std::launch::async, [this, body] {
    // Content-Length must match the body exactly, since it alone marks where the second request
    // begins on the connection.
    const std::string prepare = "POST /api/skiffline/v2/prepare-upload HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // Asks the server to close after this answer, which ends the exchange once both requests are
    // served.
    const std::string info = "GET /api/skiffline/v2/info HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n\r\n";
    // Both requests are written in one go, and the sleep keeps the input open for three seconds.
    // Without it the input would end while the question still waits, which could look like the
    // sender leaving.
    return test::runCommand("(printf %s " + test::shellQuote(prepare + info) +
                                "; sleep 3) | openssl s_client -quiet -connect 127.0.0.1:" +
                                std::to_string(port()) + " 2>/dev/null",
                            std::chrono::seconds(20));
  });
  const auto asked = _port.question(1);
  ASSERT_TRUE(asked);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the info request has come
  asked->reply(true);
  const auto answers = pipelined.get().output;
  const auto prepared = answers.find("HTTP/1.1 200");
  ASSERT_NE(prepared, std::string::npos) << answers;
  EXPECT_NE(answers.find("\"sessionId\""), std::string::npos) << answers;
  // The search starts one character after the first match, so it finds the status line of another
  // answer and not the same one again.
  EXPECT_NE(answers.find("HTTP/1.1 200", prepared + 1), std::string::npos)
      << "the info request sent ahead is answered too: " << answers;
  // The alias belongs to the info answer, which shows that the second request was read intact and
  // not partly consumed while the server watched the connection.
  EXPECT_NE(answers.find("\"alias\":\"Receiver\""), std::string::npos) << answers;
  // The accepted offer left a session open for a file that will not come, so it is closed on the
  // core thread before the fixture shuts down.
  core.runOnCore([&] { receiveController().closeSession(); });
}

}  // namespace
}  // namespace skiffline::testing
