#include "util/token_bucket.hpp"

#include <algorithm>

namespace skiffline {

bool TokenBucket::take() {
  const auto now = _clock.steadyNow();
  const auto fullAt = std::max(_fullAt, now);
  // Each token taken and not yet grown back puts "full" one interval further off; the
  // bucket is empty once that is `burst` intervals away.
  const auto room = _interval * static_cast<std::chrono::steady_clock::rep>(_burst);
  if (fullAt + _interval > now + room) return false;
  _fullAt = fullAt + _interval;
  return true;
}

}  // namespace skiffline
