// "Ask before receiving" and text messages, between two real windows in namespaces of their
// own: the switch, the card with the offer, "Accept" and "Decline" as the sender sees them, an
// offer nobody answers, a sender that gives up, "Send Text", and a message shown and copied.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// An offer nobody answers is declined after this, in the test build (the app's is 5 minutes).
constexpr int kQuestionTimeoutMs = 6000;

std::string withShortQuestions() {
  return "env SKIFFLINE_TEST_QUESTION_TIMEOUT_MS=" + std::to_string(kQuestionTimeoutMs);
}

const json::array& offersOf(const json::object& dump) {
  return dump.at("offers").as_array();
}

bool ok(const json::value& answer) {
  return answer.as_object().at("ok").as_bool();
}

void screenshot(AppUnderTest& app, const std::string& name) {
  const auto path = artefactPath(name);
  EXPECT_TRUE(ok(app.command("screenshot " + path.string()))) << name;
}

// The newest transfer of `app` in `state`, once there is one.
json::object newestTransferIn(AppUnderTest& app, const std::string& state) {
  const auto dump = app.waitForScreen(
      [&](const json::object& now) {
        const auto& list = transfersOf(now);
        return !list.empty() && text(list[0].as_object(), "state") == state;
      },
      "a transfer " + state);
  return transfersOf(dump)[0].as_object();
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
class AskingApps : public App {
 protected:
  void SetUp() override {
    App::SetUp();
    if (IsSkipped()) return;
    _network = std::make_unique<NetnsPair>();
    fs::create_directory(downloads());
    _sender = std::make_unique<AppUnderTest>(_network->a(), _senderHome.path());
    _receiver = std::make_unique<AppUnderTest>(_network->b(), _receiverHome.path(), std::nullopt,
                                               withShortQuestions());
    _receiverAlias = text(_receiver->dump(), "alias");
    _senderAlias = text(_sender->dump(), "alias");
  }

  fs::path downloads() const { return _receiverHome.path() / "Downloads"; }

  // Types `message` into "Send Text" of the receiver's entry on the sender, and sends it.
  void sendText(const std::string& message) {
    const auto listed = _sender->waitForScreen(
        [&](const json::object& dump) { return rowOf(dump, _receiverAlias) >= 0; },
        "the receiver listed");
    const auto row = std::to_string(rowOf(listed, _receiverAlias));
    ASSERT_TRUE(ok(_sender->command("click-send-text " + row)));
    _sender->waitForScreen(
        [](const json::object& dump) {
          return dump.at("sendTextDialog").as_object().at("visible").as_bool();
        },
        "the Send Text dialog");
    // The field is there once the dialog has laid it out, which on a loaded machine can be a
    // moment after the dialog shows; typing finds no field before then and types nothing.
    json::value answer;
    for (int attempt = 0; attempt < 50; ++attempt) {
      answer = _sender->command("type-text " + message);
      if (ok(answer)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ok(answer)) << json::serialize(answer);
    ASSERT_TRUE(ok(_sender->command("click-send-text-button")));
  }

  // The one card the receiver shows, once it does.
  json::object theOffer() {
    const auto dump = _receiver->waitForScreen(
        [](const json::object& now) { return offersOf(now).size() == 1; }, "an offer card");
    return offersOf(dump)[0].as_object();
  }

  void noOfferLeft() {
    _receiver->waitForScreen([](const json::object& now) { return offersOf(now).empty(); },
                             "no offer card");
  }

  TemporaryFolder _senderHome;
  TemporaryFolder _receiverHome;
  std::unique_ptr<NetnsPair> _network;
  std::unique_ptr<AppUnderTest> _sender;
  std::unique_ptr<AppUnderTest> _receiver;
  std::string _receiverAlias;
  std::string _senderAlias;
};
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST_F(AskingApps, TheSwitchPutsEachOfferOnACardThatAcceptsOrDeclines) {
  const auto start = _receiver->dump();
  EXPECT_EQ(text(start.at("ask").as_object(), "text"), "Ask before receiving");
  EXPECT_FALSE(start.at("ask").as_object().at("checked").as_bool()) << "off at start";
  ASSERT_TRUE(ok(_receiver->command("click-ask")));
  EXPECT_TRUE(_receiver->dump().at("ask").as_object().at("checked").as_bool());

  // Declined: the sender is told so, and nothing is written.
  sendText("Lunch at noon?");
  auto offer = theOffer();
  EXPECT_EQ(text(offer, "summary"), _senderAlias + " wants to send 1 file (14 B)");
  EXPECT_EQ(text(offer, "message"), "Lunch at noon?") << "the whole message is on the card";
  EXPECT_NE(text(offer, "sender").find(_network->addressA()), std::string::npos);
  EXPECT_EQ(text(offer, "accept"), "Accept");
  EXPECT_EQ(text(offer, "decline"), "Decline");
  newestTransferIn(*_sender, "Sending");
  _sender->waitForScreen(
      [&](const json::object& now) {
        return text(transfersOf(now)[0].as_object(), "message") ==
               "Waiting for " + _receiverAlias + " to accept";
      },
      "the sender waiting for the answer");
  screenshot(*_receiver, "offer-card.png");
  ASSERT_TRUE(ok(_receiver->command("click-decline 0")));
  const auto declined = newestTransferIn(*_sender, "Failed");
  EXPECT_EQ(text(declined, "message"), "The device declined");
  noOfferLeft();
  EXPECT_TRUE(fs::is_empty(downloads()));
  screenshot(*_sender, "offer-declined.png");

  // Accepted: the message arrives, shows with "Copy", and copies.
  sendText("See you there");
  EXPECT_EQ(text(theOffer(), "message"), "See you there");
  ASSERT_TRUE(ok(_receiver->command("click-accept 0")));
  noOfferLeft();
  const auto received = newestTransferIn(*_receiver, "Done");
  EXPECT_EQ(text(received, "text"), "See you there");
  EXPECT_EQ(text(received, "copy"), "Copy");
  EXPECT_TRUE(received.at("text").as_object().at("plainText").as_bool());
  ASSERT_TRUE(ok(_receiver->command("click-copy 0")));
  EXPECT_EQ(_receiver->dump().at("clipboard").as_string(), "See you there");
  EXPECT_EQ(readFile(downloads() / "message.txt"), "See you there");
  screenshot(*_receiver, "message-received.png");
  EXPECT_EQ(text(newestTransferIn(*_sender, "Done"), "text"), "See you there");

  // Unanswered: declined when the (test build's short) time is up.
  sendText("Anyone?");
  theOffer();
  EXPECT_EQ(text(newestTransferIn(*_sender, "Failed"), "message"), "The device declined");
  noOfferLeft();
}

// curl stands for a sender that stops waiting: its connection closes, and the card goes.
TEST_F(AskingApps, ASenderThatGivesUpTakesItsCardWithIt) {
  ASSERT_TRUE(ok(_receiver->command("click-ask")));
  waitForServer(_network->a(), _network->addressB());
  const std::string body =
      R"({"info":{"alias":"Quitter","fingerprint":"Q"},"files":{"f1":{"id":"f1",)"
      R"("fileName":"a.txt","size":3,"fileType":"text/plain"}}})";
  auto gaveUp = std::async(std::launch::async, [&] {
    return curlFrom(_network->a(), "--max-time 4 -X POST -d " + shellQuote(body) + " " +
                                       serverUrl(_network->addressB(),
                                                 "/api/skiffline/v2/prepare-upload"));
  });
  EXPECT_EQ(text(theOffer(), "summary"), "Quitter wants to send 1 file (3 B)");
  gaveUp.get();
  noOfferLeft();
  EXPECT_TRUE(fs::is_empty(downloads()));
}

}  // namespace
}  // namespace skiffline::test
