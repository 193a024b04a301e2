// The rules that close the one session before its sender is done, over a clock that moves only
// when told to: no server, no timers.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "receive/session_watch.hpp"
#include "support/manual_clock.hpp"

namespace skiffline::testing {
namespace {

using namespace std::chrono_literals;
using Action = SessionWatch::IdleCheck::Action;
using Stall = SessionWatch::StallCheck;

constexpr WatchLimits kLimits{.sessionIdleTimeout = 10min,
                              .firstUploadTimeout = 5min,
                              .stallWindow = 60s,
                              .stallMinBytes = 1000};

ReceiveSessionState sessionOf(std::string id, SessionStatus status = SessionStatus::sending) {
  return ReceiveSessionState{
      .sessionId = std::move(id), .status = status, .sender = Device{.ip = "10.0.0.5"}};
}

class SessionWatchTest : public ::testing::Test {
 protected:
  SessionWatchTest() { watch.start("S1"); }

  ManualClock clock;
  SessionWatch watch{clock, kLimits};
  ReceiveSessionState open = sessionOf("S1");
};

TEST_F(SessionWatchTest, ASessionWhoseFirstUploadNeverBeginsClosesAfterItsOwnTime) {
  EXPECT_EQ(watch.idleTimeout(), 5min);
  clock.advance(4min);
  const auto early = watch.checkIdle(&open);
  EXPECT_EQ(early.action, Action::checkAgain);
  EXPECT_EQ(early.after, 1min);
  clock.advance(1min);
  const auto due = watch.checkIdle(&open);
  EXPECT_EQ(due.action, Action::close);
  EXPECT_EQ(due.after, 5min);
  EXPECT_FALSE(due.uploadBegun);
}

TEST_F(SessionWatchTest, AnUploadUnderWayKeepsTheSessionAndItsEndRestartsTheIdleTime) {
  watch.uploadBegan("S1");
  EXPECT_EQ(watch.idleTimeout(), 10min);
  clock.advance(30min);
  const auto busy = watch.checkIdle(&open);
  EXPECT_EQ(busy.action, Action::checkAgain);
  EXPECT_EQ(busy.after, 10min);
  watch.uploadEnded("S1", 10);
  clock.advance(9min);
  EXPECT_EQ(watch.checkIdle(&open).action, Action::checkAgain);
  clock.advance(1min);
  const auto gone = watch.checkIdle(&open);
  EXPECT_EQ(gone.action, Action::close);
  EXPECT_TRUE(gone.uploadBegun);
}

TEST_F(SessionWatchTest, RulesSayNothingAboutASessionTheyDoNotWatchOrOneNotSending) {
  clock.advance(1h);
  const auto other = sessionOf("S2");
  const auto ended = sessionOf("S1", SessionStatus::finished);
  for (const auto* session : {static_cast<const ReceiveSessionState*>(nullptr), &other, &ended}) {
    EXPECT_EQ(watch.checkIdle(session).action, Action::none);
    EXPECT_EQ(watch.checkStall(session, 0), Stall::none);
  }
  // Uploads of another session do not count for this one.
  watch.uploadBegan("S2");
  EXPECT_EQ(watch.checkIdle(&open).action, Action::close);
}

TEST_F(SessionWatchTest, ASessionIsJudgedOnlyOnceItHasLivedAWholeWindow) {
  EXPECT_EQ(watch.stallCheckPeriod(), 15s);
  watch.refused(&open, "10.0.0.9");
  for (int check = 0; check < 3; ++check) EXPECT_EQ(watch.checkStall(&open, 0), Stall::checkAgain);
  EXPECT_EQ(watch.checkStall(&open, 0), Stall::stalled);
  EXPECT_EQ(watch.bytesInWindow(), 0u);
}

TEST_F(SessionWatchTest, StallsOnlyWhileAnotherDeviceWaits) {
  watch.uploadBegan("S1");
  // Nobody waits: a window of nothing is no stall.
  for (int check = 0; check < 6; ++check) EXPECT_EQ(watch.checkStall(&open, 0), Stall::checkAgain);
  // The session's own sender asking again waits for nobody.
  watch.refused(&open, "10.0.0.5");
  EXPECT_EQ(watch.checkStall(&open, 0), Stall::checkAgain);
  watch.refused(&open, "10.0.0.9");
  EXPECT_EQ(watch.checkStall(&open, 999), Stall::stalled);
  EXPECT_EQ(watch.bytesInWindow(), 999u);
  // A refusal more than a window ago waits no more.
  for (int check = 0; check < 3; ++check) EXPECT_EQ(watch.checkStall(&open, 999), Stall::stalled);
  EXPECT_EQ(watch.checkStall(&open, 999), Stall::checkAgain);
}

TEST_F(SessionWatchTest, EnoughBytesInTheWindowKeepTheSessionAndTheCountNeverFallsBack) {
  watch.uploadBegan("S1");
  watch.refused(&open, "10.0.0.9");
  // Each check sees 400 more bytes under way.
  std::uint64_t underWay = 0;
  for (int check = 0; check < 4; ++check)
    EXPECT_EQ(watch.checkStall(&open, underWay += 400), Stall::checkAgain);
  EXPECT_EQ(watch.bytesInWindow(), 1600u);
  // The upload ends having brought a little less than came over the wire for it: the count
  // stays where it was.
  watch.uploadEnded("S1", underWay - 100);
  watch.refused(&open, "10.0.0.9");
  EXPECT_EQ(watch.checkStall(&open, 0), Stall::checkAgain);
  EXPECT_EQ(watch.bytesInWindow(), 1200u);
  // Nothing more comes: the window that just ended brought too little.
  EXPECT_EQ(watch.checkStall(&open, 0), Stall::stalled);
  EXPECT_EQ(watch.bytesInWindow(), 800u);
}

TEST_F(SessionWatchTest, ASenderThatCameBackWithNoneOfItsUploadsOrConnectionsLeftIsGone) {
  const std::optional<std::size_t> onlyThisOne = 1;
  // None of its uploads had begun: left to its first-upload time.
  EXPECT_FALSE(watch.senderCameBack(&open, "10.0.0.5", onlyThisOne));
  watch.uploadBegan("S1");
  // One still under way.
  EXPECT_FALSE(watch.senderCameBack(&open, "10.0.0.5", onlyThisOne));
  watch.uploadEnded("S1", 5);
  EXPECT_TRUE(watch.senderCameBack(&open, "10.0.0.5", onlyThisOne));
  // Another connection of that address still open, its count not known, another device.
  EXPECT_FALSE(watch.senderCameBack(&open, "10.0.0.5", 2));
  EXPECT_FALSE(watch.senderCameBack(&open, "10.0.0.5", std::nullopt));
  EXPECT_FALSE(watch.senderCameBack(&open, "10.0.0.9", onlyThisOne));
  const auto waiting = sessionOf("S1", SessionStatus::waiting);
  EXPECT_FALSE(watch.senderCameBack(&waiting, "10.0.0.5", onlyThisOne));
}

}  // namespace
}  // namespace skiffline::testing
