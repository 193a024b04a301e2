#include "discovery/answer_limiter.hpp"

namespace skiffline {

AnswerLimiter::Answer AnswerLimiter::decide(const Fingerprint& fingerprint) {
  const auto& text = fingerprint.text();
  if (_inFlight.contains(text) || !_answered.admit(text)) return Answer::none;
  if (_inFlight.size() >= kMaxCallsInFlight) return Answer::udpOnly;
  _inFlight.insert(text);
  return Answer::registerCall;
}

void AnswerLimiter::callEnded(const Fingerprint& fingerprint) {
  _inFlight.erase(fingerprint.text());
}

}  // namespace skiffline
