#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/clock.hpp"

namespace skiffline {

// A clock that moves only when told to. Steady and wall-clock time advance together;
// both are atomics so a test thread may advance it while the core thread reads it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t epochMillis = kDefaultEpochMillis)
      : _epochMillis(epochMillis) {}

  SteadyTime steadyNow() const override {
    return SteadyTime{std::chrono::nanoseconds{_steadyNanos.load()}};
  }
  std::int64_t epochMillis() const override { return _epochMillis.load(); }

  void advance(std::chrono::nanoseconds step) {
    _steadyNanos += step.count();
    _epochMillis += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  }
  void setEpochMillis(std::int64_t value) { _epochMillis = value; }

 private:
  // 2024-01-01T00:00:00Z: a plausible wall-clock start that makes expected time stamps
  // easy to read in test failures.
  static constexpr std::int64_t kDefaultEpochMillis = 1'704'067'200'000;

  std::atomic<std::int64_t> _steadyNanos{0};
  std::atomic<std::int64_t> _epochMillis;
};

}  // namespace skiffline
