#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "util/clock.hpp"

namespace skiffline {

// How fast a count of bytes grows, averaged over a sliding window.
class SpeedMeter {
 public:
  static constexpr std::chrono::seconds kWindow{2};

  // The count at `now`; counts only grow.
  void note(Clock::SteadyTime now, std::uint64_t bytes);
  // Bytes per second over the window ending at `now`; none until the samples span a whole
  // window, since a figure taken over the first moments of a transfer says nothing yet.
  std::optional<double> bytesPerSecond(Clock::SteadyTime now) const;
  // Time to bring `left` more bytes at the current speed; none while the speed is unknown.
  std::optional<std::chrono::seconds> timeFor(std::uint64_t left, Clock::SteadyTime now) const;

 private:
  std::deque<std::pair<Clock::SteadyTime, std::uint64_t>> _samples;
};

}  // namespace skiffline
