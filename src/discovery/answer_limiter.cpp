/*
 * Chooses the reply to each announcement; the in-flight test comes first, so a fingerprint being
 * called does not reach the interval gate.
 */
#include "discovery/answer_limiter.hpp"

namespace skiffline {

AnswerLimiter::Answer AnswerLimiter::decide(const std::string& fingerprint) {
  if (_inFlight.contains(fingerprint) || !_answered.admit(fingerprint)) return Answer::none;
  if (_inFlight.size() >= kMaxCallsInFlight) return Answer::udpOnly;
  _inFlight.insert(fingerprint);
  return Answer::registerCall;
}

void AnswerLimiter::callEnded(const std::string& fingerprint) {
  _inFlight.erase(fingerprint);
}

}  // namespace skiffline
