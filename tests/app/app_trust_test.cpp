// "Trust" on the offer card of the real window, with `skiffline send` from another namespace as
// the sender: the card of a sender that proved its key offers "Trust", which accepts and shows
// the verification code made of both fingerprints; its next offer comes without a card, while
// a device that uses its name under another key gets a card that says it is not that device.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_harness.hpp"
#include "support/whole_process.hpp"
#include "store/kept_identity.hpp"
#include "store/trusted_devices.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

bool ok(const json::value& answer) {
  return answer.as_object().at("ok").as_bool();
}

const json::array& offersOf(const json::object& dump) {
  return dump.at("offers").as_array();
}

class AppTrust : public App {
 protected:
  void SetUp() override {
    App::SetUp();
    if (IsSkipped()) return;
    _network = std::make_unique<NetnsPair>();
    std::ofstream(file()) << "from Alice\n";
    for (const auto* home : {&_aliceHome, &_impostorHome}) {
      ASSERT_EQ(runCommand("env -i PATH=/usr/bin:/bin HOME=" + shellQuote(home->path().string()) +
                           " " + shellQuote(SKIFFLINE_ENTRY_POINT) + " settings name Alice")
                    .exitCode,
                0);
    }
    _receiver = std::make_unique<AppUnderTest>(_network->b(), _receiverHome.path());
    waitForServer(_network->a(), _network->addressB());
    ASSERT_TRUE(ok(_receiver->command("click-ask")));
  }

  fs::path file() const { return _sources.path() / "note.txt"; }

  std::unique_ptr<ProgramInNetns> sendFrom(const TemporaryFolder& home) {
    return std::make_unique<ProgramInNetns>(
        _network->a(), SKIFFLINE_ENTRY_POINT,
        std::vector<std::string>{"send", "--to", _network->addressB(), file().string()},
        home.path());
  }

  json::object theCard() {
    const auto dump = _receiver->waitForScreen(
        [](const json::object& now) { return offersOf(now).size() == 1; }, "an offer card");
    return offersOf(dump)[0].as_object();
  }

  void screenshot(const std::string& name) {
    EXPECT_TRUE(ok(_receiver->command("screenshot " + artefactPath(name).string()))) << name;
  }

  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _receiverHome;
  TemporaryFolder _aliceHome;
  TemporaryFolder _impostorHome;
  TemporaryFolder _sources;
  std::unique_ptr<AppUnderTest> _receiver;
};

TEST_F(AppTrust, TrustOnTheCardShowsTheCodeAndTheImpostorIsToldApart) {
  const auto info =
      bodyOf(curlFrom(_network->a(), serverUrl(_network->addressB(), "/api/skiffline/v2/info")));
  const auto alice = readKeptIdentity(_aliceHome.path() / ".local/share/skiffline").identity;
  ASSERT_TRUE(alice);

  auto sender = sendFrom(_aliceHome);
  const auto card = theCard();
  EXPECT_TRUE(card.at("trust").as_object().at("visible").as_bool());
  EXPECT_FALSE(card.at("notTrusted").as_object().at("visible").as_bool());
  screenshot("offer-card-trust.png");
  const auto code =
      verificationCode(std::string(info.at("fingerprint").as_string()), alice->device.certificateHash);
  // The sender shows its code while it waits, for the person deciding to compare.
  ASSERT_TRUE(eventually(
      [&] { return sender->output().find("Verification code " + code) != std::string::npos; },
      std::chrono::seconds(30)))
      << sender->output();
  ASSERT_TRUE(ok(_receiver->command("click-trust 0")));
  const auto trusted = _receiver->waitForScreen(
      [](const json::object& now) { return !text(now, "trustNotice").empty(); }, "the notice");
  EXPECT_NE(text(trusted, "trustNotice").find("Verification code " + code), std::string::npos)
      << text(trusted, "trustNotice");
  EXPECT_EQ(sender->waitForExit(), 0) << sender->output();
  EXPECT_NE(sender->output().find("Verification code " + code), std::string::npos)
      << "the same code on the sender's screen:\n" << sender->output();
  screenshot("trust-verification-code.png");

  // Trusted: the next offer comes with no card, though "Ask before receiving" is on.
  EXPECT_EQ(sendFrom(_aliceHome)->waitForExit(), 0);
  EXPECT_TRUE(offersOf(_receiver->dump()).empty());

  auto impostor = sendFrom(_impostorHome);
  const auto told = theCard();
  EXPECT_NE(text(told, "notTrusted").find("This is not the trusted device Alice"),
            std::string::npos);
  EXPECT_TRUE(told.at("notTrusted").as_object().at("visible").as_bool());
  EXPECT_FALSE(told.at("trust").as_object().at("visible").as_bool()) << "no second Alice";
  screenshot("offer-card-impostor.png");
  ASSERT_TRUE(ok(_receiver->command("click-decline 0")));
  EXPECT_EQ(impostor->waitForExit(), 1) << impostor->output();
}

}  // namespace
}  // namespace skiffline::test
