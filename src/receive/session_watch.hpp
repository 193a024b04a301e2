#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/state/receive_session_state.hpp"
#include "util/clock.hpp"

namespace skiffline {

// A session whose sender has gone quiet (no upload under way, none begun or ended for this
// long) is closed, so it cannot block every later transfer.
inline constexpr std::chrono::minutes kSessionIdleTimeout{10};
// A session whose sender has begun no upload this long after preparing it is closed too: a
// prepare alone must not hold the one session for the rest of the run.
inline constexpr std::chrono::minutes kFirstUploadTimeout{5};
// A session whose uploads together bring less than kStallMinBytes in kStallWindow while another
// device is refused for it is closed: a sender trickling just enough to keep its connection
// must not hold the one session. An honest sender, however slow, brings more than this.
inline constexpr std::chrono::seconds kStallWindow{60};
inline constexpr std::uint64_t kStallMinBytes = 64 * 1024;
// The stall rule looks at the session this many times per window, each time over the window
// that just ended.
inline constexpr int kStallChecksPerWindow = 4;

struct WatchLimits {
  std::chrono::steady_clock::duration sessionIdleTimeout = kSessionIdleTimeout;
  std::chrono::steady_clock::duration firstUploadTimeout = kFirstUploadTimeout;
  std::chrono::steady_clock::duration stallWindow = kStallWindow;
  std::uint64_t stallMinBytes = kStallMinBytes;
};

// What tells a session whose sender has gone from one that is busy: the rules that close the
// one session before its sender is done, over the clock it is given. It neither waits nor
// closes anything: whoever holds the session asks it at the times it names and acts on what it
// says. Every rule takes the session open now (null: none), and says nothing about a session
// other than the one it watches, or one no longer sending. Core thread only.
class SessionWatch {
 public:
  SessionWatch(Clock& clock, WatchLimits limits) : _clock(clock), _limits(limits) {}

  // The session `sessionId` was accepted: it is watched from now on, in place of any before.
  void start(std::string sessionId);
  [[nodiscard]] bool watches(std::string_view sessionId) const {
    return _activity && _activity->sessionId == sessionId;
  }

  // An upload of `sessionId` began, or ended having brought `bytes`.
  void uploadBegan(std::string_view sessionId);
  void uploadEnded(std::string_view sessionId, std::uint64_t bytes);
  // An offer from `ip` was refused because of the session.
  void refused(const ReceiveSessionState* open, std::string_view ip);

  // The idle rule. A session that is still sending, has no upload under way, and saw no upload
  // begin or end for the idle time has lost its sender; so has one whose first upload has not
  // begun in its own, shorter time. Any other is looked at again later.
  struct IdleCheck {
    enum class Action { none, checkAgain, close } action = Action::none;
    // checkAgain: in how long; close: how long the session was idle.
    std::chrono::steady_clock::duration after{};
    bool uploadBegun = false;
  };
  [[nodiscard]] IdleCheck checkIdle(const ReceiveSessionState* open) const;
  // How long the watched session may go without upload activity; the first idle check is due
  // this long after the start.
  [[nodiscard]] std::chrono::steady_clock::duration idleTimeout() const;

  // The stall rule, asked every stallCheckPeriod(): `bytesUnderWay` is what the session's
  // uploads under way have brought so far. A session that has not yet lived a whole window is
  // not judged, and neither is one nobody waits for.
  enum class StallCheck { none, checkAgain, stalled };
  StallCheck checkStall(const ReceiveSessionState* open, std::uint64_t bytesUnderWay);
  [[nodiscard]] std::chrono::steady_clock::duration stallCheckPeriod() const {
    return _limits.stallWindow / kStallChecksPerWindow;
  }
  // What the session brought over the last window, as the last stall check saw it.
  [[nodiscard]] std::uint64_t bytesInWindow() const;

  // The 'its sender came back' rule: an offer from the session's own sender, whose uploads had
  // begun, with none of them under way now nor any other connection of that address open
  // (`connectionsFromIp` counts the one asking), means its sender is gone.
  [[nodiscard]] bool senderCameBack(const ReceiveSessionState* open, std::string_view ip,
                                    std::optional<std::size_t> connectionsFromIp) const;

 private:
  struct Activity {
    std::string sessionId;
    int uploadsUnderWay = 0;
    bool uploadBegun = false;
    Clock::SteadyTime lastActivity{};
    // What its uploads that ended brought; with those under way, what the session brought at
    // each stall check of the last window, the oldest first.
    std::uint64_t bytesOfEndedUploads = 0;
    std::vector<std::uint64_t> bytesAtChecks{};
    int checks = 0;
    // The stall check after which another device was last refused; -1: none was.
    int lastRefusalCheck = -1;
  };
  // The watched session when it is `open` and sending.
  [[nodiscard]] bool sending(const ReceiveSessionState* open) const;

  Clock& _clock;
  WatchLimits _limits;
  std::optional<Activity> _activity;
};

}  // namespace skiffline
