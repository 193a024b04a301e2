// When the one session is closed before its sender is done: a sender that has gone quiet, and
// one that holds the session while bringing next to nothing as other devices wait for it.

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "model/state/transfer.hpp"
#include "receive/receive_controller.hpp"
#include "util/logging.hpp"

namespace skiffline {

void ReceiveController::noteUploadActivity(const std::string& sessionId,
                                           int uploadsUnderWayChange) {
  if (!_activity || _activity->sessionId != sessionId) return;
  _activity->uploadsUnderWay += uploadsUnderWayChange;
  if (uploadsUnderWayChange > 0) _activity->uploadBegun = true;
  _activity->lastActivity = _settings.clock->steadyNow();
}

std::chrono::steady_clock::duration ReceiveController::idleTimeoutOf(
    const Activity& activity) const {
  if (activity.uploadBegun) return _settings.sessionIdleTimeout;
  return std::min(_settings.sessionIdleTimeout, _settings.firstUploadTimeout);
}

std::shared_ptr<SaveMemory> ReceiveController::saveMemoryOf(const std::string& sessionId) {
  return _activity && _activity->sessionId == sessionId ? _activity->saves : nullptr;
}

void ReceiveController::checkAfter(boost::asio::steady_timer& timer,
                                   std::chrono::steady_clock::duration delay,
                                   void (ReceiveController::*check)()) {
  // Re-arming cancels the wait before, whose handler then sees operation_aborted.
  timer.expires_after(delay);
  timer.async_wait(_lifetime.guarded([this, check](boost::system::error_code ec) {
    if (!ec) (this->*check)();
  }));
}

void ReceiveController::armIdleCheck(std::chrono::steady_clock::duration delay) {
  checkAfter(_idleTimer, delay, &ReceiveController::checkIdleSession);
}

// A session that is still sending, has no upload under way, and saw no upload begin or end
// for the idle time has lost its sender; so has one whose first upload has not begun in its
// own, shorter time. Any other session either ends by itself (finished, cancelled) or is
// busy, so it is looked at again later.
void ReceiveController::checkIdleSession() {
  if (!_activity || !isOpen(_activity->sessionId)) return;
  if (_session.current()->status != SessionStatus::sending) return;
  const auto idleTimeout = idleTimeoutOf(*_activity);
  if (_activity->uploadsUnderWay > 0) {
    armIdleCheck(idleTimeout);
    return;
  }
  const auto idleFor = _settings.clock->steadyNow() - _activity->lastActivity;
  if (idleFor < idleTimeout) {
    armIdleCheck(idleTimeout - idleFor);
    return;
  }
  log::receive()->info(
      "Closing session {}: its sender {} {} s.", _activity->sessionId,
      _activity->uploadBegun ? "has uploaded nothing for" : "has begun no upload in",
      std::chrono::duration_cast<std::chrono::seconds>(idleFor).count());
  closeSession(CloseReason::abandoned);
}

void ReceiveController::noteRefused(const std::string& ip) {
  if (!_activity || !isOpen(_activity->sessionId)) return;
  // The session's own sender asking again waits for nobody but itself.
  if (ip == _session.current()->sender.ip) return;
  _activity->lastRefusalCheck = _activity->checks;
}

// A sender killed or cut off mid-session that sends a new offer finds its old session in the
// way: its uploads had begun, none is under way now, and its connections are gone (the one
// asking aside), so the session has lost its sender as surely as an idle one has. A second offer
// while the sender is still connected (another send from the same device) is refused as any
// other, and so is every other device's while the session lives. A session none of whose uploads
// has begun is left to its first-upload time, and a new offer meets it unread, as any other.
bool ReceiveController::closeIfItsSenderCameBack(const std::string& ip) {
  if (!_activity || !isOpen(_activity->sessionId)) return false;
  const auto& session = *_session.current();
  if (session.status != SessionStatus::sending || session.sender.ip != ip) return false;
  if (!_activity->uploadBegun || _activity->uploadsUnderWay > 0) return false;
  const auto connections = _serverUtils.connectionsFrom(ip);
  if (!connections || *connections > 1) return false;
  log::receive()->info(
      "Closing session {}: its sender came back with a new offer, none of its uploads or "
      "connections left.",
      _activity->sessionId);
  closeSession(CloseReason::abandoned);
  return true;
}

void ReceiveController::armStallCheck() {
  checkAfter(_stallTimer, _settings.stallWindow / kStallChecksPerWindow,
             &ReceiveController::checkStall);
}

std::uint64_t ReceiveController::bytesBrought() const {
  auto bytes = _activity->bytesOfEndedUploads;
  for (const auto& upload : _uploadsUnderWay) {
    if (upload.sessionId == _activity->sessionId) bytes += upload.request->bodyReceived();
  }
  return bytes;
}

// Samples what the session's uploads have brought at each check, from the count the HTTP layer
// keeps of every body as its bytes arrive: the uploads' hot path does no more than before. A
// session that has not yet lived a whole window is not judged, and neither is one nobody waits
// for.
void ReceiveController::checkStall() {
  if (!_activity || !isOpen(_activity->sessionId) ||
      _session.current()->status != SessionStatus::sending)
    return;
  auto& activity = *_activity;
  ++activity.checks;
  auto& samples = activity.bytesAtChecks;
  // Bytes waiting in a socket count as they came over the wire, a little more than they bring:
  // the count must not fall back once they are read.
  samples.push_back(std::max(bytesBrought(), samples.empty() ? 0 : samples.back()));
  if (samples.size() > kStallChecksPerWindow + 1) samples.erase(samples.begin());
  const bool wholeWindow = samples.size() == kStallChecksPerWindow + 1;
  const bool someoneWaits = activity.lastRefusalCheck >= 0 &&
                            activity.checks - activity.lastRefusalCheck <= kStallChecksPerWindow;
  if (wholeWindow && someoneWaits && samples.back() - samples.front() < _settings.stallMinBytes) {
    closeStalledSession();
    return;
  }
  armStallCheck();
}

void ReceiveController::closeStalledSession() {
  const auto sessionId = _activity->sessionId;
  const auto& samples = _activity->bytesAtChecks;
  log::receive()->info(
      "Closing session {}: its uploads brought {} bytes in the last {} s while another device "
      "was waiting.",
      sessionId, samples.back() - samples.front(),
      std::chrono::duration_cast<std::chrono::seconds>(_settings.stallWindow).count());
  // Every file not yet done fails; what a failed file brought counts for nothing.
  std::vector<std::string> open;
  for (const auto file : _session.current()->files) {
    if (file.status() == FileStatus::queue || file.status() == FileStatus::sending)
      open.emplace_back(file.id());
  }
  for (const auto& id : open)
    _session.fileFinished(id, FileStatus::failed, std::nullopt, std::string(kStalledReason), 0);
  _session.end(SessionStatus::finishedWithErrors, _settings.clock->epochMillis());
  // Closed on the next turn, as a finished session is, so that whoever follows the session sees
  // why its files failed; a cut upload does not record over that.
  scheduleClose(sessionId);
  cutUploadsOf(sessionId);
}

// Folders made for files that never came would stay behind as empty clutter in the user's
// Downloads; a session whose every file arrived has none of those.
void ReceiveController::noteFoldersToTidy() {
  if (!_activity || !isOpen(_activity->sessionId)) return;
  if (_session.current()->status == SessionStatus::finished) return;
  _foldersToTidy.emplace_back(_activity->sessionId, _activity->saves);
}

void ReceiveController::tidyFoldersIfIdle() {
  const auto idle = [this](const auto& pending) {
    return !isOpen(pending.first) &&
           std::none_of(_uploadsUnderWay.begin(), _uploadsUnderWay.end(),
                        [&](const auto& upload) { return upload.sessionId == pending.first; });
  };
  for (auto pending = _foldersToTidy.begin(); pending != _foldersToTidy.end();) {
    if (!idle(*pending)) {
      ++pending;
      continue;
    }
    tidyFolders(pending->first, std::move(pending->second));
    pending = _foldersToTidy.erase(pending);
  }
}

void ReceiveController::tidyFolders(const std::string& sessionId,
                                    std::shared_ptr<SaveMemory> saves) {
  auto tidy = [saves = std::move(saves), sessionId] {
    try {
      const auto removed = saves->made().removeEmpty();
      if (removed > 0) {
        log::receive()->info("Removed {} empty {} that session {} made", removed,
                             removed == 1 ? "folder" : "folders", sessionId);
      }
    } catch (const std::exception&) {
      // Tidying is a courtesy; a session that could not tidy has still ended.
    }
  };
  if (_settings.fileWork == nullptr) {
    tidy();
    return;
  }
  boost::asio::co_spawn(
      _executor,
      [pool = _settings.fileWork, tidy = std::move(tidy)]() -> boost::asio::awaitable<void> {
        co_await pool->run(tidy);
      },
      boost::asio::detached);
}

}  // namespace skiffline
