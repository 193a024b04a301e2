#include "transfers/speed_meter.hpp"

#include <algorithm>
#include <cmath>

namespace skiffline {

void SpeedMeter::note(Clock::SteadyTime now, std::uint64_t bytes) {
  if (!_samples.empty() && _samples.back().first == now) {
    _samples.back().second = bytes;
  } else {
    _samples.emplace_back(now, bytes);
  }
  // Keep one sample at or before the window's start, so the window is always spanned.
  while (_samples.size() > 2 && _samples[1].first <= now - kWindow) _samples.pop_front();
}

std::optional<double> SpeedMeter::bytesPerSecond(Clock::SteadyTime now) const {
  if (_samples.empty()) return std::nullopt;
  const auto& [firstTime, firstBytes] = _samples.front();
  const auto& [lastTime, lastBytes] = _samples.back();
  // A transfer that stopped moving slows down in the figure as time goes by.
  const auto end = std::max(now, lastTime);
  if (end - firstTime < kWindow) return std::nullopt;
  const auto span = std::chrono::duration<double>(end - firstTime).count();
  return static_cast<double>(lastBytes - firstBytes) / span;
}

std::optional<std::chrono::seconds> SpeedMeter::timeFor(std::uint64_t left,
                                                        Clock::SteadyTime now) const {
  const auto speed = bytesPerSecond(now);
  if (!speed || *speed <= 0) return std::nullopt;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / *speed)));
}

}  // namespace skiffline
