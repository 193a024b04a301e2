// A sender that holds the one session while bringing next to nothing, as other devices wait for
// it: closed, its files failed with the reason, its partial files removed; a slow but honest
// sender, or one nobody waits for, goes on. The windows are short here; the app's are 60 s.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/https_client.hpp"

namespace skiffline::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWindow = 600ms;
constexpr std::uint64_t kMinBytes = 4 * 1024;
constexpr std::int64_t kAnnounced = 64 * 1024 * 1024;

// How the sender under test sends, and who else asks for a session meanwhile.
struct StallCase {
  const char* name;
  std::size_t bytesPerSend;  // every 50 ms
  bool anotherDeviceWaits;
  bool closed;
};

void PrintTo(const StallCase& c, std::ostream* out) {
  *out << c.name;
}

class StallTest : public ServerTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto configured = options();
    configured.stallWindow = kWindow;
    configured.stallMinBytes = kMinBytes;
    startService(configured);
    core.runOnCore([this] {
      receiveController().session().onEvent([this](const ReceiveEvent& event) {
        if (const auto* ended = std::get_if<SessionEnded>(&event))
          _lastSeen[ended->session.sessionId] = ended->session;
      });
    });
  }

  // A session as its followers saw it end; core thread only, so copied there.
  ReceiveSessionState lastSeen(const std::string& sessionId) {
    return core.runOnCore([&] { return _lastSeen[sessionId]; });
  }

  // A prepare-upload from 127.0.0.2: another device, as the server sees it.
  unsigned prepareFromAnotherDevice() {
    return prepareStatusFrom("127.0.0.2", {{"g1", "other.txt"}});
  }

 private:
  std::map<std::string, ReceiveSessionState> _lastSeen;
};

TEST_P(StallTest, SessionIsClosedOnlyWhenItBringsTooLittleWhileAnotherDeviceWaits) {
  const auto& c = GetParam();
  const auto session = prepare({{"f1", "slow.bin"}, {"f2", "later.bin"}}, {{"f1", kAnnounced}});
  test::HttpsConnection upload(port());
  upload.sendRaw("POST " + uploadTarget(session, "f1") +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kAnnounced) +
                 "\r\n\r\n");
  // The other device asks on a thread of its own, so the sender's pace does not wait for it.
  // It stops once it got in.
  auto waiting = std::async(std::launch::async, [&] {
    unsigned refusals = 0;
    for (int i = 0; c.anotherDeviceWaits && i < 3; ++i) {
      if (prepareFromAnotherDevice() != 409) return std::pair(refusals, true);
      ++refusals;
      std::this_thread::sleep_for(100ms);
    }
    return std::pair(refusals, false);
  });
  const std::string piece(c.bytesPerSend, 'x');
  const auto until = std::chrono::steady_clock::now() + 4 * kWindow;
  bool cut = false;
  while (std::chrono::steady_clock::now() < until && !cut) {
    try {
      upload.sendRaw(piece);
    } catch (const std::exception&) {
      cut = true;
    }
    std::this_thread::sleep_for(50ms);
    cut = cut || !state()->session.has_value();
  }
  const auto [refusals, gotIn] = waiting.get();
  EXPECT_EQ(refusals > 0, c.anotherDeviceWaits);

  if (c.closed) {
    // Gone, and maybe already followed by the other device's session.
    ASSERT_TRUE(eventually([&](const auto& s) {
      return !s->session.has_value() || s->session->sessionId != session.sessionId;
    }));
    EXPECT_TRUE(upload.waitForClose());
    EXPECT_TRUE(fs::is_empty(destination())) << "a partial file stayed";
    const auto log = receiveLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& line) {
      return line.starts_with("Closing session ") && line.ends_with("another device was waiting.");
    })) << ::testing::PrintToString(log);
    // Those who follow the session (the screen) see why its files failed.
    const auto ended = lastSeen(session.sessionId);
    EXPECT_EQ(ended.status, SessionStatus::finishedWithErrors);
    for (const auto* id : {"f1", "f2"}) {
      EXPECT_EQ(ended.files.receiving(id).status, FileStatus::failed) << id;
      EXPECT_EQ(ended.files.receiving(id).errorMessage, std::string(kStalledReason)) << id;
    }
    EXPECT_TRUE(gotIn || prepareFromAnotherDevice() == 200u) << "the next sender gets in";
  } else {
    EXPECT_FALSE(gotIn);
    const auto now = state();
    ASSERT_TRUE(now->session.has_value());
    EXPECT_EQ(now->session->sessionId, session.sessionId);
    EXPECT_EQ(now->session->files.receiving("f1").status, FileStatus::sending);
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, StallTest,
                         ::testing::Values(StallCase{"TrickleWhileAnotherWaits", 100, true, true},
                                           StallCase{"TrickleWithNobodyWaiting", 100, false, false},
                                           StallCase{"SlowButHonestWhileAnotherWaits", 16 * 1024,
                                                     true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline::testing
