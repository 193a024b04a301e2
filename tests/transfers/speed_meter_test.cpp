#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "transfers/speed_meter.hpp"
#include "transfers/transfer_text.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

TEST(SpeedMeter, AveragesOverTheLastTwoSeconds) {
  ManualClock clock;
  SpeedMeter meter;
  EXPECT_EQ(meter.bytesPerSecond(clock.steadyNow()), std::nullopt);
  meter.note(clock.steadyNow(), 0);
  clock.advance(1s);
  meter.note(clock.steadyNow(), 1'000);
  // One second of a transfer is too little to tell its speed: the screen shows a dash.
  EXPECT_EQ(meter.bytesPerSecond(clock.steadyNow()), std::nullopt);
  EXPECT_EQ(meter.timeFor(8'000, clock.steadyNow()), std::nullopt);
  EXPECT_EQ(transfer_text::speed(meter.bytesPerSecond(clock.steadyNow())), "\u2014");
  clock.advance(1s);
  meter.note(clock.steadyNow(), 5'000);
  EXPECT_DOUBLE_EQ(*meter.bytesPerSecond(clock.steadyNow()), 2'500);
  clock.advance(1s);
  meter.note(clock.steadyNow(), 9'000);
  // Over the window ending now: from 1,000 at 1 s to 9,000 at 3 s.
  EXPECT_DOUBLE_EQ(*meter.bytesPerSecond(clock.steadyNow()), 4'000);
  EXPECT_EQ(meter.timeFor(8'000, clock.steadyNow()), 2s);
  // Nothing more comes: the figure falls as the time goes by.
  clock.advance(2s);
  EXPECT_DOUBLE_EQ(*meter.bytesPerSecond(clock.steadyNow()), 2'000);
}

}  // namespace
}  // namespace skiffline
