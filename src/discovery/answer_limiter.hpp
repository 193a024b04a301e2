#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/fingerprint.hpp"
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
  Answer decide(const Fingerprint& fingerprint);
  // A register call that decide() allowed has ended, whichever way.
  void callEnded(const Fingerprint& fingerprint);

  std::size_t callsInFlight() const { return _inFlight.size(); }

 private:
  IntervalGate _answered;
  TextSet _inFlight;
};

// Whether an announced TCP port can be called at all.
constexpr bool isCallablePort(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

// The last of the well-known ports. Below it live the services a register call or its
// plain-text twin could only disturb (ssh, mail, printers); our own server is never there.
inline constexpr std::int64_t kLastWellKnownPort = 1023;

// The raw printing ports of network printers (9100 and the two after it on print servers
// with several): they print whatever arrives, so a call there, a plain-text one above all,
// would be a page of our JSON.
inline constexpr std::int64_t kFirstRawPrintPort = 9100;
inline constexpr std::int64_t kLastRawPrintPort = 9102;

// Whether an announcement naming `port` is answered at all: nothing goes to a well-known
// port or a raw printing one, so a spoofed announcement cannot aim our calls at a service.
constexpr bool isAnswerablePort(std::int64_t port) {
  return isCallablePort(port) && port > kLastWellKnownPort &&
         (port < kFirstRawPrintPort || port > kLastRawPrintPort);
}

// All answers together (register calls, UDP answers) are held to a burst of this many and
// then one every kAnswerBudgetInterval (8 a second), whatever the fingerprints: made-up ones
// get round the per-fingerprint interval, not this. A network of real devices, each
// announcing every few seconds, stays well within it.
inline constexpr std::size_t kAnswerBudgetBurst = 16;
inline constexpr std::chrono::milliseconds kAnswerBudgetInterval{125};

}  // namespace skiffline
