#pragma once

#include <chrono>
#include <cstdint>

namespace skiffline {

// The time source of the core. Expiry works on steady time, which never jumps when the
// user changes the wall clock; session time stamps are wall-clock milliseconds since
// 1970-01-01 UTC. Tests pass a ManualClock of their own instead.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steadyNow() const = 0;
  virtual std::int64_t epochMillis() const = 0;
};

class SystemClock final : public Clock {
 public:
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  std::int64_t epochMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

// The process-wide system clock.
inline Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace skiffline
