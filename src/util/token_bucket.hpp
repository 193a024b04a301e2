#pragma once

#include <chrono>
#include <cstddef>

#include "util/clock.hpp"

namespace skiffline {

// Lets through at most `burst` events at once and, over time, one every `interval`: a token
// bucket that holds `burst` tokens and gains one per interval. It starts full. What it
// limits is the total, whoever asks, so it is the bound behind per-key limits that made-up
// keys would otherwise get round.
class TokenBucket {
 public:
  TokenBucket(Clock& clock, std::chrono::steady_clock::duration interval, std::size_t burst)
      : _clock(clock), _interval(interval), _burst(burst) {}

  // True when a token was there, which takes it; false when the bucket is empty.
  bool take();

 private:
  Clock& _clock;
  std::chrono::steady_clock::duration _interval;
  std::size_t _burst;
  // When the bucket will be full again; in the past when it is full now. Keeping this one
  // time instead of a count of tokens means nothing has to tick while nobody asks.
  // The clock's epoch is never ahead of now, so the bucket starts full.
  Clock::SteadyTime _fullAt{};
};

}  // namespace skiffline
