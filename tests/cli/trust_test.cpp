// Trusting a device by its key, with the real programs in two network namespaces: "t" at
// receive's prompt trusts the sender that proved its key and shows a verification code made of
// both fingerprints; after a restart its offers are received without asking, while a device
// that only uses its name (its own key, or the trusted device's certificate without its key) is
// asked about and said not to be it; `skiffline trust` lists and forgets.

#include <signal.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/gcc12_string_warnings.hpp"
#include "pty_program.hpp"
#include "store/kept_identity.hpp"
#include "store/trusted_devices.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const auto kPatience = std::chrono::duration_cast<milliseconds>(kProcessPatience);

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    _network = std::make_unique<NetnsPair>();
    fs::create_directory(inbox());
    std::ofstream(file()) << "from Alice\n";
    for (const auto* home : {&_aliceHome, &_impostorHome})
      ASSERT_EQ(skiffline(*home, "settings name Alice").exitCode, 0);
  }

  fs::path inbox() const { return _receiverHome.path() / "in"; }
  fs::path file() const { return _sources.path() / "note.txt"; }

  CommandResult skiffline(const TemporaryFolder& home, const std::string& arguments) {
    return runCommand("env -i PATH=/usr/bin:/bin HOME=" + shellQuote(home.path().string()) + " " +
                      shellQuote(SKIFFLINE_ENTRY_POINT) + " " + arguments + " 2>&1");
  }

  std::unique_ptr<ProgramInNetns> sendFrom(const TemporaryFolder& home) {
    return std::make_unique<ProgramInNetns>(
        _network->a(), SKIFFLINE_ENTRY_POINT,
        std::vector<std::string>{"send", "--to", _network->addressB(), file().string()},
        home.path());
  }

  std::unique_ptr<PtyProgram> receive() {
    auto receiver = std::make_unique<PtyProgram>(
        _network->b(), SKIFFLINE_ENTRY_POINT,
        std::vector<std::string>{"receive", "--destination", inbox().string()},
        _receiverHome.path());
    EXPECT_TRUE(receiver->waitFor("Ctrl-C stops.", kPatience)) << receiver->screen();
    return receiver;
  }

  KeptIdentity aliceIdentity() {
    auto read = readKeptIdentity(_aliceHome.path() / ".local/share/skiffline");
    EXPECT_TRUE(read.identity) << read.problem;
    return read.identity.value_or(KeptIdentity{});
  }

  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _receiverHome;
  TemporaryFolder _aliceHome;
  TemporaryFolder _impostorHome;
  TemporaryFolder _sources;
};

// GCC 12 misjudges the string sums of the forged header below (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(Trust, TrustedAtThePromptThenReceivedWithoutAskingWhileImpostorsAreAsked) {
  const auto alice = aliceIdentity();
  auto receiver = receive();
  const auto served =
      bodyOf(curlFrom(_network->a(), serverUrl(_network->addressB(), "/api/skiffline/v2/info")));
  const std::string receiverFingerprint(served.at("fingerprint").as_string());

  auto sender = sendFrom(_aliceHome);
  ASSERT_TRUE(receiver->waitFor("Accept? [y/N/t]", kPatience)) << receiver->screen();
  const auto code = verificationCode(receiverFingerprint, alice.device.certificateHash);
  // The sender shows its code while it waits, for the person deciding to compare.
  ASSERT_TRUE(eventually(
      [&] { return sender->output().find("Verification code " + code) != std::string::npos; },
      kPatience))
      << sender->output();
  receiver->type("t\n");
  ASSERT_TRUE(receiver->waitFor("Verification code " + code, kPatience)) << receiver->screen();
  ASSERT_TRUE(receiver->waitFor(" received from ", kPatience)) << receiver->screen();
  EXPECT_EQ(sender->waitForExit(), 0) << sender->output();
  // The same code on both screens.
  EXPECT_NE(sender->output().find("Verification code " + code), std::string::npos)
      << sender->output();
  receiver->signal(SIGINT);
  EXPECT_EQ(receiver->waitForExit(kPatience), 130);

  const auto listed = skiffline(_receiverHome, "trust list");
  EXPECT_NE(listed.output.find("Alice  " + alice.device.certificateHash.substr(0, 16)),
            std::string::npos)
      << listed.output;
  // From the first trust on, the receiver keeps its own keys too.
  EXPECT_TRUE(fs::exists(_receiverHome.path() / ".local/share/skiffline/identity.json"));

  // After a restart: Alice's offer is received without a question.
  fs::remove(inbox() / "note.txt");
  receiver = receive();
  sender = sendFrom(_aliceHome);
  ASSERT_TRUE(receiver->waitFor(" received from ", kPatience)) << receiver->screen();
  EXPECT_EQ(sender->waitForExit(), 0) << sender->output();
  EXPECT_EQ(receiver->screen().find("Accept?"), std::string::npos) << receiver->screen();

  // The same alias and address under another key is asked about, and told apart.
  auto impostor = sendFrom(_impostorHome);
  ASSERT_TRUE(receiver->waitFor("This is NOT the trusted device Alice", kPatience))
      << receiver->screen();
  ASSERT_TRUE(receiver->waitFor("Accept? [y/N] ", kPatience)) << receiver->screen();
  receiver->type("n\n");
  EXPECT_EQ(impostor->waitForExit(), 1) << impostor->output();

  // Alice's certificate without Alice's key proves nothing.
  std::string certificate;
  for (std::size_t at = 0; at < alice.device.certificate.size();) {
    auto end = alice.device.certificate.find('\n', at);
    if (end == std::string::npos) end = alice.device.certificate.size();
    auto line = alice.device.certificate.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("---")) certificate += line;
    at = end + 1;
  }
  const std::string offer =
      R"({"info":{"alias":"Alice","version":"2.0","deviceType":"desktop","fingerprint":")" +
      alice.device.certificateHash +
      R"(","port":53317,"protocol":"https","download":false},"files":{"f1":{"id":"f1",)"
      R"("fileName":"x.txt","size":3,"fileType":"text/plain"}}})";
  auto forged = std::async(std::launch::async, [&] {
    return curlFrom(_network->a(),
                    "-X POST -H 'Content-Type: application/json' -H " +
                        shellQuote(std::string("X-Skiffline-Key-Proof") + ": " + certificate +
                                   " QUJDRA==") +
                        " -d " + shellQuote(offer) + " " +
                        serverUrl(_network->addressB(), "/api/skiffline/v2/prepare-upload"));
  });
  ASSERT_TRUE(receiver->waitFor("This is NOT the trusted device Alice", kPatience))
      << receiver->screen();
  receiver->type("n\n");
  EXPECT_EQ(statusOf(forged.get()), 403u);

  receiver->signal(SIGINT);
  EXPECT_EQ(receiver->waitForExit(kPatience), 130);

  // --headless with "ask" on cannot ask: the trusted device is received, the impostor declined.
  ASSERT_EQ(skiffline(_receiverHome, "settings ask on").exitCode, 0);
  ASSERT_EQ(skiffline(_receiverHome, "settings folder " + shellQuote(inbox().string())).exitCode, 0);
  fs::remove(inbox() / "note.txt");
  {
    ProgramInNetns headless(_network->b(), SKIFFLINE_ENTRY_POINT, {"--headless"},
                            _receiverHome.path());
    waitForServer(_network->a(), _network->addressB());
    EXPECT_EQ(sendFrom(_aliceHome)->waitForExit(), 0);
    EXPECT_EQ(sendFrom(_impostorHome)->waitForExit(), 1);
    EXPECT_EQ(headless.stop(SIGTERM), 0);
    EXPECT_NE(headless.output().find("a trusted device, proven by its key"), std::string::npos)
        << headless.output();
    EXPECT_NE(headless.output().find("Declined the offer of Alice"), std::string::npos)
        << headless.output();
  }
  EXPECT_EQ(readFile(inbox() / "note.txt"), readFile(file()));

  EXPECT_EQ(skiffline(_receiverHome, "trust remove alice").exitCode, 0);
  EXPECT_NE(skiffline(_receiverHome, "trust list").output.find("No device is trusted."),
            std::string::npos);
  EXPECT_EQ(skiffline(_receiverHome, "trust remove Alice").exitCode, 1);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// The proof is asked of nobody: the server never requests a client certificate, so no browser
// shows a certificate picker for the share page.
TEST_F(Trust, TheServerNeverAsksForAClientCertificate) {
  ProgramInNetns headless(_network->b(), SKIFFLINE_ENTRY_POINT, {"--headless"},
                          _receiverHome.path());
  waitForServer(_network->a(), _network->addressB());
  for (const auto* version : {"-tls1_2", "-tls1_3"}) {
    const auto shake = runIn(_network->a(), std::string("openssl s_client -msg ") + version +
                                                " -connect " + _network->addressB() +
                                                ":53317 </dev/null 2>&1");
    EXPECT_NE(shake.output.find("ServerHello"), std::string::npos) << shake.output;
    EXPECT_EQ(shake.output.find("CertificateRequest"), std::string::npos) << shake.output;
  }
}

}  // namespace
}  // namespace skiffline::test
