#include "receive/receive_controller.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "model/mapping/mapping.hpp"
#include "receive/file_naming.hpp"
#include "receive/tokens_answer.hpp"
#include "server/http/http_error.hpp"
#include "server/server_utils.hpp"
#include "util/directories.hpp"
#include "util/keyed_hash.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/memory_return.hpp"
#include "util/secure_random.hpp"
#include "util/utf8.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using http::HttpError;
using http::Status;

// The one line about the files not accepted names this many of their folders, each cut to
// kShownFolderLength characters: an offer can hold a hundred thousand of them.
constexpr std::size_t kSkippedFoldersNamed = 5;
constexpr std::size_t kShownFolderLength = 200;
// A session of this many files leaves enough freed memory behind, once closed, to be worth
// handing back.
constexpr std::size_t kLargeSessionFiles = 10'000;

// One line naming the version-control folders whose files were skipped, when there are any.
void logSkipped(const FileTable& files) {
  std::size_t skipped = 0;
  std::vector<std::string_view> folders;
  TextViewSet seen;
  for (const auto file : files) {
    if (file.status() != FileStatus::skipped) continue;
    ++skipped;
    const auto folder = versionControlFolderIn(file.name());
    if (folder && seen.insert(*folder).second && folders.size() < kSkippedFoldersNamed)
      folders.push_back(*folder);
  }
  if (skipped == 0) return;
  std::string named;
  for (const auto folder : folders) {
    if (!named.empty()) named += ", ";
    named += logSafe(truncateUtf8(folder, kShownFolderLength));
  }
  if (seen.size() > folders.size())
    named += " and " + std::to_string(seen.size() - folders.size()) + " more";
  log::receive()->info("Skipped {} {} in version-control folders, which could run commands: {}",
                       skipped, skipped == 1 ? "file" : "files", named);
}

}  // namespace

std::string resolveShowToken(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  auto fromEnvironment = processEnvironment(kShowTokenVariable);
  if (fromEnvironment && !fromEnvironment->empty()) return *fromEnvironment;
  return newUuidV4();
}

ReceiveController::ReceiveController(asio::any_io_executor executor, ServerUtils& serverUtils,
                                     const ProcessValues& values, ReceiveSettings settings)
    : _executor(std::move(executor)),
      _serverUtils(serverUtils),
      _values(values),
      _settings(std::move(settings)),
      _watch(*_settings.clock, {.sessionIdleTimeout = _settings.sessionIdleTimeout,
                                .firstUploadTimeout = _settings.firstUploadTimeout,
                                .stallWindow = _settings.stallWindow,
                                .stallMinBytes = _settings.stallMinBytes}),
      _decision(_executor, _settings.decisions),
      _uploads({.session = _session,
                .watch = _watch,
                .clock = *_settings.clock,
                .fileWork = _settings.fileWork,
                .sessionEnded = [this](const std::string& sessionId) { scheduleClose(sessionId); },
                .uploadEnded = [this] { tidyFoldersIfIdle(); }}),
      _folders(_executor, _settings.fileWork),
      _idleTimer(_executor),
      _stallTimer(_executor),
      _offerBudget(_settings.offerLimits) {
  _serverUtils.attach(_session);
}

ReceiveController::~ReceiveController() = default;

void ReceiveController::installRoutes(http::Router& router, const std::string& alias,
                                      const std::string& fingerprint) {
  // Handlers run only while the router (and with it these captures) exists.
  auto info = [this, alias, fingerprint](http::Request& request) {
    return http::ready(_infoHandler(request, alias, fingerprint));
  };
  auto prepare = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return _prepareUploadHandler(request, mode); };
  };
  auto upload = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return _uploads.receive(request, mode); };
  };
  auto cancel = [this](ApiVersion mode) {
    return
        [this, mode](http::Request& request) { return http::ready(_cancelHandler(request, mode)); };
  };
  auto show = [this](http::Request& request) { return http::ready(_showHandler(request)); };

  using enum ApiVersion;
  router.get(std::string(ApiRoute::info.path(v1)), info);
  router.get(std::string(ApiRoute::info.path(v2)), info);
  router.post(std::string(ApiRoute::prepareUpload.path(v1)), prepare(v1));
  router.post(std::string(ApiRoute::prepareUpload.path(v2)), prepare(v2));
  router.post(std::string(ApiRoute::upload.path(v1)), upload(v1));
  router.post(std::string(ApiRoute::upload.path(v2)), upload(v2));
  router.post(std::string(ApiRoute::cancel.path(v1)), cancel(v1));
  router.post(std::string(ApiRoute::cancel.path(v2)), cancel(v2));
  router.post(std::string(ApiRoute::show.path(v1)), show);
  router.post(std::string(ApiRoute::show.path(v2)), show);
}

http::Response ReceiveController::_infoHandler(const http::Request& request,
                                               const std::string& alias,
                                               const std::string& fingerprint) {
  if (request.query("fingerprint") == fingerprint)
    throw HttpError(Status::precondition_failed, "Self-discovered");
  return ServerUtils::responseJson(
      Status::ok, toJson(_serverUtils.describeServed(alias, fingerprint).toInfoDto()));
}

asio::awaitable<http::Response> ReceiveController::_prepareUploadHandler(http::Request& request,
                                                                         ApiVersion mode) {
  const HttpError blocked(Status::conflict, "Blocked by another session");
  if (_offersRefused) {
    if (*_offersRefused) (*_offersRefused)(RequestExt::ip(request));
    throw blocked;
  }
  const auto refuseIfBlocked = [&] {
    if (!_session.current()) return;
    const auto ip = RequestExt::ip(request);
    if (closeIfItsSenderCameBack(ip)) return;
    _watch.refused(_session.current() ? &*_session.current() : nullptr, ip);
    throw blocked;
  };
  refuseIfBlocked();

  auto [offered, info] =
      co_await readOffer(request, _offerBudget, _settings.prepareBodyTimeout);
  // Another peer may have opened a session while we read; from here on nothing waits (but for
  // the user's decision, while the session blocks every other), so this test and the opening
  // below are one step.
  refuseIfBlocked();

  const auto sessionId = newUuidV4();
  openSession(sessionId, info, std::move(offered.files), RequestExt::ip(request));
  const auto verdict = co_await _decision.decide(request, *_session.current());
  if (verdict != Verdict::accepted) {
    if (isOpen(sessionId))
      closeSession(verdict == Verdict::withdrawn ? CloseReason::withdrawn : CloseReason::declined);
    if (verdict == Verdict::busy) throw blocked;
    throw HttpError(Status::forbidden, "File transfer rejected.");
  }
  if (!isOpen(sessionId))
    throw HttpError(Status::internal_server_error, "Server is in invalid state");

  acceptSession();
  const auto* session = _session.find(sessionId);
  // Named, not a temporary in the co_await: GCC 12 destroys a temporary made by ?: inside a
  // co_await expression twice.
  FileTable answered = session ? session->files : FileTable{};
  co_return co_await tokensAnswer(mode, sessionId, std::move(answered));
}

void ReceiveController::openSession(const std::string& sessionId, const InfoRegisterDto& info,
                                    FileTable files, const std::string& remoteIp) {
  auto destination = _values.defaultDestinationDirectory;
  log::receive()->info("Session Id: {}", sessionId);
  log::receive()->info("Destination Directory: {}", destination);

  auto sender = toDevice(info, remoteIp);
  auto senderAlias = sender.alias;  // cut as the device's, where it came in
  _session.open(ReceiveSessionState{
      .sessionId = sessionId,
      .status = SessionStatus::waiting,
      .sender = std::move(sender),
      .senderAlias = std::move(senderAlias),
      .files = std::move(files),
      .destinationDirectory = std::move(destination),
      .cacheDirectory = _values.defaultCacheDirectory,
      .saveToGallery = false,
  });
}

void ReceiveController::acceptSession() {
  const auto tokens = _session.accept();
  const auto& session = *_session.current();
  logSkipped(session.files);
  _watch.start(session.sessionId);
  _uploads.sessionAccepted(session.sessionId);
  checkAfter(_idleTimer, _watch.idleTimeout(), &ReceiveController::checkIdleSession);
  checkAfter(_stallTimer, _watch.stallCheckPeriod(), &ReceiveController::checkStall);
  // Nothing may come for an offer whose every file was skipped: it ends at once.
  if (tokens == 0) _uploads.finishSessionIfDone(session.sessionId);
}

http::Response ReceiveController::_cancelHandler(const http::Request& request, ApiVersion mode) {
  const HttpError refused(Status::forbidden, "No permission");
  if (!_session.current()) throw refused;
  const auto& session = *_session.current();
  if (mode == ApiVersion::v1 && session.sender.version != kFallbackProtocolVersion) throw refused;
  if (RequestExt::ip(request) != session.sender.ip) throw refused;
  if (mode == ApiVersion::v2 && session.status != SessionStatus::waiting &&
      request.query("sessionId") != session.sessionId)
    throw refused;
  if (session.status != SessionStatus::waiting && session.status != SessionStatus::sending)
    throw refused;

  auto sessionId = session.sessionId;
  _session.end(SessionStatus::canceledBySender, _settings.clock->epochMillis());
  // A cancelled session would otherwise block every later transfer for the rest of the run.
  scheduleClose(std::move(sessionId));
  return ServerUtils::responseJson(Status::ok);
}

http::Response ReceiveController::_showHandler(const http::Request& request) {
  auto token = request.query("token");
  if (!token || !constantTimeEquals(*token, _settings.showToken))
    throw HttpError(Status::forbidden, "Invalid token");
  return ServerUtils::responseJson(Status::ok);
}

void ReceiveController::refuseOffers(std::function<void(const std::string& ip)> refused) {
  _offersRefused = std::move(refused);
}

void ReceiveController::closeSession(CloseReason reason) {
  // An offer still waiting for its answer waits for nothing any more.
  _decision.withdraw();
  const auto& current = _session.current();
  const bool large = current && current->files.size() >= kLargeSessionFiles;
  // Unless all its files arrived, the empty folders it made are to go.
  if (current && current->status != SessionStatus::finished) {
    if (auto saves = _uploads.saveMemoryOf(current->sessionId))
      _folders.note(current->sessionId, std::move(saves));
  }
  _session.close(reason);
  tidyFoldersIfIdle();
  if (large) returnFreedMemory();
}

void ReceiveController::tidyFoldersIfIdle() {
  _folders.tidyIdle([this](const std::string& sessionId) {
    return isOpen(sessionId) || _uploads.underWay().anyOf(sessionId);
  });
}

bool ReceiveController::cancelByUser(const std::string& sessionId) {
  const auto* session = _session.find(sessionId);
  if (session == nullptr ||
      (session->status != SessionStatus::waiting && session->status != SessionStatus::sending))
    return false;
  log::receive()->info("Session {} cancelled on this device.", sessionId);
  closeSession(CloseReason::cancelled);
  // Cut after the session is gone: each cut upload then finds nothing to record into.
  _uploads.underWay().cutOff(sessionId);
  return true;
}

void ReceiveController::scheduleClose(std::string sessionId) {
  asio::post(_executor, _lifetime.guarded([this, sessionId = std::move(sessionId)] {
    // Only the session it was scheduled for: a newer one is not ours to close.
    if (isOpen(sessionId)) closeSession(CloseReason::ended);
  }));
}

// The watch's rules, at the times they name.

void ReceiveController::checkAfter(asio::steady_timer& timer,
                                   std::chrono::steady_clock::duration delay,
                                   void (ReceiveController::*check)()) {
  // Re-arming cancels the wait before, whose handler then sees operation_aborted.
  timer.expires_after(delay);
  timer.async_wait(_lifetime.guarded([this, check](boost::system::error_code ec) {
    if (!ec) (this->*check)();
  }));
}

void ReceiveController::checkIdleSession() {
  const auto* open = _session.current() ? &*_session.current() : nullptr;
  const auto check = _watch.checkIdle(open);
  using enum SessionWatch::IdleCheck::Action;
  if (check.action == checkAgain)
    checkAfter(_idleTimer, check.after, &ReceiveController::checkIdleSession);
  if (check.action != close) return;
  log::receive()->info("Closing session {}: its sender {} {} s.", open->sessionId,
                       check.uploadBegun ? "has uploaded nothing for" : "has begun no upload in",
                       std::chrono::duration_cast<std::chrono::seconds>(check.after).count());
  closeSession(CloseReason::abandoned);
}

bool ReceiveController::closeIfItsSenderCameBack(const std::string& ip) {
  const auto* open = _session.current() ? &*_session.current() : nullptr;
  if (!_watch.senderCameBack(open, ip, _serverUtils.connectionsFrom(ip))) return false;
  log::receive()->info(
      "Closing session {}: its sender came back with a new offer, none of its uploads or "
      "connections left.",
      open->sessionId);
  closeSession(CloseReason::abandoned);
  return true;
}

void ReceiveController::checkStall() {
  const auto* open = _session.current() ? &*_session.current() : nullptr;
  const auto check =
      _watch.checkStall(open, open ? _uploads.underWay().bytesReceivedBy(open->sessionId) : 0);
  if (check == SessionWatch::StallCheck::checkAgain)
    checkAfter(_stallTimer, _watch.stallCheckPeriod(), &ReceiveController::checkStall);
  if (check == SessionWatch::StallCheck::stalled) closeStalledSession();
}

void ReceiveController::closeStalledSession() {
  const auto sessionId = _session.current()->sessionId;
  log::receive()->info(
      "Closing session {}: its uploads brought {} bytes in the last {} s while another device "
      "was waiting.",
      sessionId, _watch.bytesInWindow(),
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
  _uploads.underWay().cutOff(sessionId);
}

}  // namespace skiffline
