#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/clock.hpp"
#include "util/interval_gate.hpp"
#include "util/keyed_hash.hpp"

// How often discovery answers announcements. Every datagram names its own sender, so
// without these rules one spoofed announcement, sent once or copied many times (the group
// and the broadcast reach every listening socket), would make us call any host and port as
// often as it likes.
namespace skiffline {

// One answer (a register call, or the UDP answer when the call fails or cannot be made) per
// fingerprint in this time; further copies of the announcement get none.
inline constexpr std::chrono::seconds kAnswerInterval{2};
// Register calls under way at once; an announcement beyond it gets the UDP answer alone.
inline constexpr std::size_t kMaxCallsInFlight = 32;
// Fingerprints answered within kAnswerInterval that are remembered; past it, announcements
// of fingerprints not yet answered get no answer until the older ones age out. A network of
// real devices comes nowhere near it; a flood of made-up ones is bounded by it.
inline constexpr std::size_t kMaxAnsweredFingerprints = 1024;

class AnswerLimiter {
 public:
  enum class Answer {
    none,          // answered lately, a call under way, or too many answered lately
    registerCall,  // call the peer; report the end with callEnded
    udpOnly,       // too many calls under way: send the UDP answer alone
  };

  explicit AnswerLimiter(Clock& clock)
      : _answered(clock, kAnswerInterval, kMaxAnsweredFingerprints) {}

  // Decides how to answer an announcement from `fingerprint` now, and counts the answer.
  Answer decide(const std::string& fingerprint);
  // A register call that decide() allowed has ended, whichever way.
  void callEnded(const std::string& fingerprint);

  std::size_t callsInFlight() const { return _inFlight.size(); }

 private:
  IntervalGate _answered;
  TextSet _inFlight;
};

// Whether an announced TCP port can be called at all.
constexpr bool isCallablePort(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

}  // namespace skiffline
