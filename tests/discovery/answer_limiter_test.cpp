// How often announcements are answered: once per fingerprint every 2 s, one call per
// fingerprint at a time, a bounded number of calls and of remembered fingerprints, all of
// them within one budget; and which ports are answered at all.
#include <string>

#include <gtest/gtest.h>

#include "discovery/answer_limiter.hpp"
#include "support/manual_clock.hpp"
#include "util/token_bucket.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;
using Answer = AnswerLimiter::Answer;

TEST(AnswerLimiter, CopiesOfOneAnnouncementGetOneAnswer) {
  ManualClock clock;
  AnswerLimiter limiter(clock);
  EXPECT_EQ(limiter.decide("A"), Answer::registerCall);
  // The group copy, the broadcast copy, each listening socket's copy: while the call is under
  // way and for 2 s after it began, nothing more.
  EXPECT_EQ(limiter.decide("A"), Answer::none);
  limiter.callEnded("A");
  clock.advance(1999ms);
  EXPECT_EQ(limiter.decide("A"), Answer::none);
  EXPECT_EQ(limiter.decide("B"), Answer::registerCall);
  clock.advance(1ms);
  EXPECT_EQ(limiter.decide("A"), Answer::registerCall);
}

TEST(AnswerLimiter, ACallStillUnderWayBlocksItsFingerprintPastTheInterval) {
  ManualClock clock;
  AnswerLimiter limiter(clock);
  EXPECT_EQ(limiter.decide("A"), Answer::registerCall);
  clock.advance(5s);
  EXPECT_EQ(limiter.decide("A"), Answer::none);
  limiter.callEnded("A");
  EXPECT_EQ(limiter.decide("A"), Answer::registerCall);
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(AnswerLimiter, PastTheCallsInFlightAnnouncementsGetTheUdpAnswerAlone) {
  ManualClock clock;
  AnswerLimiter limiter(clock);
  for (std::size_t i = 0; i < kMaxCallsInFlight; ++i)
    EXPECT_EQ(limiter.decide("F" + std::to_string(i)), Answer::registerCall);
  EXPECT_EQ(limiter.decide("late"), Answer::udpOnly);
  EXPECT_EQ(limiter.decide("late"), Answer::none);
  limiter.callEnded("F0");
  EXPECT_EQ(limiter.decide("later"), Answer::registerCall);
  EXPECT_EQ(limiter.callsInFlight(), kMaxCallsInFlight);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(AnswerLimiter, AFloodOfFingerprintsIsAnsweredOnlyAsFastAsTheyAgeOut) {
  ManualClock clock;
  AnswerLimiter limiter(clock);
  std::size_t answered = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto fingerprint = "F" + std::to_string(i);
    const auto answer = limiter.decide(fingerprint);
    if (answer == Answer::registerCall) limiter.callEnded(fingerprint);
    if (answer != Answer::none) ++answered;
  }
  EXPECT_EQ(answered, kMaxAnsweredFingerprints);
  clock.advance(kAnswerInterval);
  EXPECT_EQ(limiter.decide("next"), Answer::registerCall);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST(AnswerLimiter, OnlyPortsOneTo65535CanBeCalled) {
  for (const std::int64_t port : {0, -1, 65536, 70000}) EXPECT_FALSE(isCallablePort(port)) << port;
  for (const std::int64_t port : {1, 53317, 65535}) EXPECT_TRUE(isCallablePort(port)) << port;
}

TEST(AnswerLimiter, WellKnownAndPrintingPortsAreNeverAnswered) {
  struct Case {
    std::int64_t port;
    bool answered;
  };
  const Case cases[] = {
      {0, false},    {1, false},   {22, false},   {80, false},   {515, false},   {631, false},
      {1023, false}, {1024, true}, {8080, true},  {9099, true},  {9100, false},  {9101, false},
      {9102, false}, {9103, true}, {53317, true}, {65535, true}, {65536, false}, {-22, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAnswerablePort(c.port), c.answered) << c.port;
}

// The budget all answers share: a burst, then one a tick, never more than a burst saved up.
TEST(AnswerBudget, LetsABurstThroughAndThenOneAnInterval) {
  ManualClock clock;
  TokenBucket budget(clock, kAnswerBudgetInterval, kAnswerBudgetBurst);
  struct Step {
    std::chrono::milliseconds wait;  // before the step's takes
    std::size_t tries;
    std::size_t expected;  // takes that succeed
  };
  const Step steps[] = {
      {0ms, 100, kAnswerBudgetBurst},
      {kAnswerBudgetInterval - 1ms, 10, 0},
      {1ms, 10, 1},
      {kAnswerBudgetInterval * 3, 10, 3},
      {kAnswerBudgetInterval * 1000, 1000, kAnswerBudgetBurst},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    clock.advance(steps[i].wait);
    std::size_t taken = 0;
    for (std::size_t t = 0; t < steps[i].tries; ++t) taken += budget.take() ? 1 : 0;
    EXPECT_EQ(taken, steps[i].expected) << "step " << i;
  }
}

}  // namespace
}  // namespace skiffline
