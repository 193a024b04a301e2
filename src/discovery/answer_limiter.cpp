#include "discovery/answer_limiter.hpp"

namespace skiffline {

AnswerLimiter::Answer AnswerLimiter::decide(const std::string& fingerprint) {
  const auto now = _clock.steadyNow();
  if (_inFlight.contains(fingerprint)) return Answer::none;
  if (const auto answered = _answeredAt.find(fingerprint);
      answered != _answeredAt.end() && now - answered->second < kAnswerInterval)
    return Answer::none;
  if (_answeredAt.size() >= kMaxAnsweredFingerprints) {
    forgetOlderThan(now - kAnswerInterval);
    if (_answeredAt.size() >= kMaxAnsweredFingerprints) return Answer::none;
  }
  _answeredAt[fingerprint] = now;
  if (_inFlight.size() >= kMaxCallsInFlight) return Answer::udpOnly;
  _inFlight.insert(fingerprint);
  return Answer::registerCall;
}

void AnswerLimiter::callEnded(const std::string& fingerprint) {
  _inFlight.erase(fingerprint);
}

void AnswerLimiter::forgetOlderThan(Clock::SteadyTime cutoff) {
  std::erase_if(_answeredAt, [&](const auto& entry) { return entry.second <= cutoff; });
}

}  // namespace skiffline
