#include "receive/session_watch.hpp"

#include <algorithm>
#include <utility>

namespace skiffline {

void SessionWatch::start(std::string sessionId) {
  _activity = Activity{
      .sessionId = std::move(sessionId), .lastActivity = _clock.steadyNow(), .bytesAtChecks = {0}};
}

void SessionWatch::uploadBegan(std::string_view sessionId) {
  if (!watches(sessionId)) return;
  ++_activity->uploadsUnderWay;
  _activity->uploadBegun = true;
  _activity->lastActivity = _clock.steadyNow();
}

void SessionWatch::uploadEnded(std::string_view sessionId, std::uint64_t bytes) {
  if (!watches(sessionId)) return;
  --_activity->uploadsUnderWay;
  _activity->lastActivity = _clock.steadyNow();
  _activity->bytesOfEndedUploads += bytes;
}

void SessionWatch::refused(const ReceiveSessionState* open, std::string_view ip) {
  if (!_activity || open == nullptr || open->sessionId != _activity->sessionId) return;
  // The session's own sender asking again waits for nobody but itself.
  if (ip == open->sender.ip) return;
  _activity->lastRefusalCheck = _activity->checks;
}

bool SessionWatch::sending(const ReceiveSessionState* open) const {
  return _activity && open != nullptr && open->sessionId == _activity->sessionId &&
         open->status == SessionStatus::sending;
}

std::chrono::steady_clock::duration SessionWatch::idleTimeout() const {
  if (_activity && _activity->uploadBegun) return _limits.sessionIdleTimeout;
  return std::min(_limits.sessionIdleTimeout, _limits.firstUploadTimeout);
}

SessionWatch::IdleCheck SessionWatch::checkIdle(const ReceiveSessionState* open) const {
  using enum IdleCheck::Action;
  if (!sending(open)) return {};
  const auto timeout = idleTimeout();
  if (_activity->uploadsUnderWay > 0) return {.action = checkAgain, .after = timeout};
  const auto idleFor = _clock.steadyNow() - _activity->lastActivity;
  if (idleFor < timeout) return {.action = checkAgain, .after = timeout - idleFor};
  return {.action = close, .after = idleFor, .uploadBegun = _activity->uploadBegun};
}

// Samples what the session's uploads have brought at each check, from the count the HTTP layer
// keeps of every body as its bytes arrive: the uploads' hot path does no more than before.
SessionWatch::StallCheck SessionWatch::checkStall(const ReceiveSessionState* open,
                                                  std::uint64_t bytesUnderWay) {
  if (!sending(open)) return StallCheck::none;
  auto& activity = *_activity;
  ++activity.checks;
  auto& samples = activity.bytesAtChecks;
  // Bytes waiting in a socket count as they came over the wire, a little more than they bring:
  // the count must not fall back once they are read.
  const auto brought = activity.bytesOfEndedUploads + bytesUnderWay;
  samples.push_back(std::max(brought, samples.empty() ? 0 : samples.back()));
  if (samples.size() > kStallChecksPerWindow + 1) samples.erase(samples.begin());
  const bool wholeWindow = samples.size() == kStallChecksPerWindow + 1;
  const bool someoneWaits = activity.lastRefusalCheck >= 0 &&
                            activity.checks - activity.lastRefusalCheck <= kStallChecksPerWindow;
  if (wholeWindow && someoneWaits && bytesInWindow() < _limits.stallMinBytes)
    return StallCheck::stalled;
  return StallCheck::checkAgain;
}

std::uint64_t SessionWatch::bytesInWindow() const {
  if (!_activity || _activity->bytesAtChecks.empty()) return 0;
  return _activity->bytesAtChecks.back() - _activity->bytesAtChecks.front();
}

// A sender killed or cut off mid-session that sends a new offer finds its old session in the
// way: its uploads had begun, none is under way now, and its connections are gone (the one
// asking aside), so the session has lost its sender as surely as an idle one has. A second offer
// while the sender is still connected (another send from the same device) is refused as any
// other, and so is every other device's while the session lives. A session none of whose uploads
// has begun is left to its first-upload time.
bool SessionWatch::senderCameBack(const ReceiveSessionState* open, std::string_view ip,
                                  std::optional<std::size_t> connectionsFromIp) const {
  if (!sending(open) || open->sender.ip != ip) return false;
  if (!_activity->uploadBegun || _activity->uploadsUnderWay > 0) return false;
  return connectionsFromIp && *connectionsFromIp <= 1;
}

}  // namespace skiffline
