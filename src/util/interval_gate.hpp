#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

namespace skiffline {

// Lets each key (a fingerprint, an address) through at most once per interval. It remembers
// at most `capacity` keys let through within the interval; past that, a key it does not
// remember waits until older ones age out, so a flood of made-up keys costs bounded memory
// and gets through only as fast as they age.
class IntervalGate {
 public:
  IntervalGate(Clock& clock, std::chrono::steady_clock::duration interval, std::size_t capacity)
      : _clock(clock), _interval(interval), _capacity(capacity) {}

  // True when `key` may pass now, which counts as its passing; false when it passed less than
  // the interval ago, or when too many others did.
  bool admit(const std::string& key);

 private:
  void forgetOlderThan(Clock::SteadyTime cutoff);

  Clock& _clock;
  std::chrono::steady_clock::duration _interval;
  std::size_t _capacity;
  TextMap<Clock::SteadyTime> _passedAt;
};

}  // namespace skiffline
