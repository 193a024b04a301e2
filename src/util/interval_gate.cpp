/*
 * Limits how often a key passes by remembering when it last did; a refusal records nothing, so
 * retrying does not lengthen the wait.
 */
#include "util/interval_gate.hpp"

namespace skiffline {

bool IntervalGate::admit(const std::string& key) {
  const auto now = _clock.steadyNow();
  if (const auto passed = _passedAt.find(key);
      passed != _passedAt.end() && now - passed->second < _interval)
    return false;
  if (_passedAt.size() >= _capacity) {
    // Also frees the slot of a returning key whose interval is over.
    forgetOlderThan(now - _interval);
    if (_passedAt.size() >= _capacity) return false;
  }
  _passedAt[key] = now;
  return true;
}

void IntervalGate::forgetOlderThan(Clock::SteadyTime cutoff) {
  std::erase_if(_passedAt, [&](const auto& entry) { return entry.second <= cutoff; });
}

}  // namespace skiffline
