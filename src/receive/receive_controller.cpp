#include "receive/receive_controller.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "model/dto/register_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "receive/file_naming.hpp"
#include "server/http/http_error.hpp"
#include "server/json_body.hpp"
#include "server/server_utils.hpp"
#include "util/directories.hpp"
#include "util/keyed_hash.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/memory_return.hpp"
#include "util/loop_turns.hpp"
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

// The answer to an accepted offer: each file's token by its id (v1), with the session id (v2).
// Written as text straight from the session's files, a piece at a time: the answer to an offer of
// 100,000 files is 8 MB, as much as the session's own record of them.
class TokensText {
 public:
  TokensText(ApiVersion mode, const std::string& sessionId, FileTable files)
      : _files(std::move(files)) {
    if (mode == ApiVersion::v1) {
      _piece = "{";
      _end = "}";
    } else {
      _piece = R"({"sessionId":)";
      appendJsonText(_piece, sessionId);
      _piece += R"(,"files":{)";
      _end = "}}";
    }
  }

  // The next piece, empty once all was given.
  std::string_view next() {
    if (_done) return {};
    if (_given) _piece.clear();
    _given = true;
    while (_position < _files.size() && _piece.size() < kPieceBytes) {
      const auto file = _files.at(_position++);
      const auto token = file.token();
      if (!token) continue;
      if (!std::exchange(_first, false)) _piece += ',';
      appendJsonText(_piece, file.id());
      _piece += ':';
      appendJsonText(_piece, *token);
    }
    if (_position == _files.size()) {
      _piece += _end;
      _done = true;
    }
    return _piece;
  }

 private:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  FileTable _files;  // as the answer was made: the session's later changes are not in it
  std::size_t _position = 0;
  std::string _piece;
  std::string _end;
  bool _first = true;
  bool _given = false;
  bool _done = false;
};

// Measured by making it once, a turn of the loop at a time: for 100,000 files that is some
// 15 ms of work. The table is the session's as it was when accepted, whatever comes meanwhile.
asio::awaitable<http::Response> tokensAnswer(ApiVersion mode, std::string sessionId,
                                             FileTable files) {
  constexpr auto kOk = static_cast<unsigned>(Status::ok);
  TokensText text(mode, sessionId, files);
  std::string first(text.next());
  auto piece = text.next();
  if (piece.empty()) co_return http::Response::text(kOk, std::move(first), kJsonContentType);
  // Its length goes ahead of it.
  http::PiecesBody pieces{.length = first.size(), .ascii = http::isAscii(first), .next = {}};
  LoopTurns turns;
  for (; !piece.empty(); piece = text.next()) {
    pieces.length += piece.size();
    pieces.ascii = pieces.ascii && http::isAscii(piece);
    co_await turns.afterStep();
  }
  pieces.next = [text = std::make_shared<TokensText>(mode, sessionId, std::move(files))] {
    return text->next();
  };
  co_return http::Response::pieces(kOk, std::move(pieces), kJsonContentType);
}

}  // namespace

std::string resolveShowToken(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  auto fromEnvironment = processEnvironment(kShowTokenVariable);
  if (fromEnvironment && !fromEnvironment->empty()) return *fromEnvironment;
  return newUuidV4();
}

ReceiveController::ReceiveController(asio::any_io_executor executor, ServerUtils& serverUtils,
                                     const ProcessValues& values,
                                     SingleListenerChannel<Device>& discovered,
                                     ReceiveSettings settings)
    : _executor(std::move(executor)),
      _serverUtils(serverUtils),
      _values(values),
      _discovered(discovered),
      _settings(std::move(settings)),
      _idleTimer(_executor),
      _stallTimer(_executor),
      _registerGate(*_settings.clock, kRegisterInterval, kMaxRegisteringAddresses),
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
  auto registration = [this, alias, fingerprint](http::Request& request) {
    return _registerHandler(request, alias, fingerprint);
  };
  auto prepare = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return _prepareUploadHandler(request, mode); };
  };
  auto upload = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return _uploadHandler(request, mode); };
  };
  auto cancel = [this](ApiVersion mode) {
    return
        [this, mode](http::Request& request) { return http::ready(_cancelHandler(request, mode)); };
  };
  auto show = [this](http::Request& request) { return http::ready(_showHandler(request)); };

  using enum ApiVersion;
  router.get(std::string(ApiRoute::info.path(v1)), info);
  router.get(std::string(ApiRoute::info.path(v2)), info);
  router.post(std::string(ApiRoute::register_.path(v1)), registration);
  router.post(std::string(ApiRoute::register_.path(v2)), registration);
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

asio::awaitable<http::Response> ReceiveController::_registerHandler(
    http::Request& request, const std::string& alias, const std::string& fingerprint) {
  const auto dto = co_await readJsonBody<RegisterDto>(request);
  if (dto.fingerprint == fingerprint)
    throw HttpError(Status::precondition_failed, "Self-discovered");

  // A peer calling again within the interval gets its answer as always; the device it
  // describes was published a moment ago, so publishing and logging it again only lets one
  // peer flood the list and the log.
  auto device = toDevice(dto, RequestExt::ip(request));
  if (_registerGate.admit(device.ip)) {
    log::receive()->info("[DISCOVER/TCP] Received \"/register\" HTTP request: {} ({})",
                         logSafe(device.alias), device.ip);
    _discovered.add(std::move(device));
  }
  co_return ServerUtils::responseJson(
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
    noteRefused(ip);
    throw blocked;
  };
  refuseIfBlocked();

  auto [offered, info] = co_await readOffer(request);
  // Another peer may have opened a session while we read; from here on nothing waits (but for
  // the user's decision, while the session blocks every other), so this test and the opening
  // below are one step.
  refuseIfBlocked();

  const auto sessionId = newUuidV4();
  openSession(sessionId, info, std::move(offered.files), RequestExt::ip(request));
  const auto verdict = co_await decide(request);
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

void ReceiveController::addOffered(OfferedFiles& offered, FileDto file) {
  // Counted, but not kept, beyond the limit: such an offer is refused once it is read.
  if (++offered.entries > kMaxFilesPerSession) return;
  // Keyed by the file's own id: a repeated id keeps the later file at the first one's place.
  // A version-control folder's settings can name commands that tools run on entering it.
  if (versionControlFolderIn(file.fileName)) {
    offered.files.put(file, FileStatus::skipped, kVersionControlReason);
  } else {
    offered.files.put(file);
  }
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

// The sender may give up while its user is asked (closing its connection, or cancelling the
// session): the question is then withdrawn, so no card stays for a sender that is gone. Only a
// question that really waits pays for the watch; an answer given at once (the daemon's) takes
// no turn of the loop, so nothing can see the session waiting.
asio::awaitable<Verdict> ReceiveController::decide(http::Request& request) {
  if (_settings.decisions == nullptr) co_return Verdict::accepted;
  auto offer = offerOf(*_session.current());
  if (offer.fileCount == 0) co_return Verdict::accepted;
  const auto posed = _settings.decisions->pose(std::move(offer));
  if (const auto* verdict = std::get_if<Verdict>(&posed)) co_return *verdict;

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer closed(_executor, asio::steady_timer::time_point::max());
  _offerWaiting = &closed;
  auto answered = [](Decisions& decisions, QuestionId id) -> asio::awaitable<Verdict> {
    co_return co_await decisions.awaitVerdict(id);
  };
  auto left = [](http::Request& request) -> asio::awaitable<Verdict> {
    co_await request.peerLeft();
    co_return Verdict::withdrawn;
  };
  auto sessionClosed = [](asio::steady_timer& closed) -> asio::awaitable<Verdict> {
    co_await closed.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Verdict::withdrawn;
  };
  const auto outcome = co_await (answered(*_settings.decisions, std::get<QuestionId>(posed)) ||
                                 left(request) || sessionClosed(closed));
  _offerWaiting = nullptr;
  co_return std::visit([](Verdict verdict) { return verdict; }, outcome);
}

OfferQuestion ReceiveController::offerOf(const ReceiveSessionState& session) {
  OfferQuestion offer{
      .sessionId = session.sessionId,
      .sender = session.sender,
      .senderAlias = session.senderAlias,
      .fileCount = 0,
      .totalBytes = 0,
      .firstNames = {},
      .message = session.message(),
  };
  // The user is asked about the files that can come (an offer of none of them is not asked
  // about at all, as it can bring nothing).
  for (const auto file : session.files) {
    if (file.status() == FileStatus::skipped) continue;
    ++offer.fileCount;
    offer.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size(), 0));
    if (offer.firstNames.size() < kOfferNamesShown) offer.firstNames.emplace_back(file.name());
  }
  return offer;
}

void ReceiveController::acceptSession() {
  const auto tokens = _session.accept();
  const auto& session = *_session.current();
  logSkipped(session.files);
  _activity = Activity{.sessionId = session.sessionId,
                       .lastActivity = _settings.clock->steadyNow(),
                       .bytesAtChecks = {0}};
  armIdleCheck(idleTimeoutOf(*_activity));
  armStallCheck();
  // Nothing may come for an offer whose every file was skipped: it ends at once.
  if (tokens == 0) finishSessionIfDone(_activity->sessionId);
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
  _cancelBySender();
  // A cancelled session would otherwise block every later transfer for the rest of the run.
  scheduleClose(std::move(sessionId));
  return ServerUtils::responseJson(Status::ok);
}

void ReceiveController::_cancelBySender() {
  _session.end(SessionStatus::canceledBySender, _settings.clock->epochMillis());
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
  if (_offerWaiting != nullptr) _offerWaiting->cancel();
  const bool large = _session.current() && _session.current()->files.size() >= kLargeSessionFiles;
  noteFoldersToTidy();
  _session.close(reason);
  tidyFoldersIfIdle();
  if (large) returnFreedMemory();
}

void ReceiveController::scheduleClose(std::string sessionId) {
  asio::post(_executor, _lifetime.guarded([this, sessionId = std::move(sessionId)] {
    // Only the session it was scheduled for: a newer one is not ours to close.
    if (isOpen(sessionId)) closeSession(CloseReason::ended);
  }));
}

}  // namespace skiffline
