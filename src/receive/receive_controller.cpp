#include "receive/receive_controller.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include "model/dto/register_dto.hpp"
#include "model/mapping.hpp"
#include "receive/file_path_helper.hpp"
#include "server/http/http_error.hpp"
#include "server/json_body.hpp"
#include "util/directories.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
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

// One line naming the version-control folders whose files were skipped, when there are any.
void logSkipped(const OrderedMap<ReceivingFile>& files) {
  std::size_t skipped = 0;
  std::vector<std::string_view> folders;
  std::unordered_set<std::string_view> seen;
  for (const auto& [id, file] : files) {
    if (file.status != FileStatus::skipped) continue;
    ++skipped;
    const auto folder = versionControlFolderIn(file.file.fileName);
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

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // Only the length can leak, and every token we hand out has the same length.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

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
      _stallTimer(_executor) {}

ReceiveController::~ReceiveController() = default;

void ReceiveController::onUploadProgress(ProgressListener listener) {
  _progressListeners.push_back(std::move(listener));
}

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

  auto ip = RequestExt::ip(request);
  _discovered.add(toDevice(dto, ip));
  log::receive()->info("[DISCOVER/TCP] Received \"/register\" HTTP request: {} ({})",
                       logSafe(dto.alias), ip);
  co_return ServerUtils::responseJson(
      Status::ok, toJson(_serverUtils.describeServed(alias, fingerprint).toInfoDto()));
}

asio::awaitable<http::Response> ReceiveController::_prepareUploadHandler(http::Request& request,
                                                                         ApiVersion mode) {
  const auto refuseIfBlocked = [&] {
    if (!_serverUtils.getState().session) return;
    noteRefused(RequestExt::ip(request));
    throw HttpError(Status::conflict, "Blocked by another session");
  };
  refuseIfBlocked();

  auto dto = co_await readJsonBody<PrepareUploadRequestDto>(request);
  if (dto.files.empty())
    throw HttpError(Status::bad_request, "Request must contain at least one file");
  if (dto.files.size() > kMaxFilesPerSession)
    throw HttpError(Status::payload_too_large, "Too many files");
  // Another peer may have opened a session while we read; from here on nothing waits, so
  // this test and the opening below are one step.
  refuseIfBlocked();

  auto tokens = openSession(std::move(dto), RequestExt::ip(request));
  boost::json::object files;
  for (const auto& [fileId, token] : tokens) files[fileId] = token;
  if (mode == ApiVersion::v1) co_return ServerUtils::responseJson(Status::ok, std::move(files));
  const auto& sessionId = _serverUtils.getState().session->sessionId;
  boost::json::object answer;
  answer["sessionId"] = sessionId;
  answer["files"] = std::move(files);
  co_return ServerUtils::responseJson(Status::ok, std::move(answer));
}

OrderedMap<std::string> ReceiveController::openSession(PrepareUploadRequestDto request,
                                                       const std::string& remoteIp) {
  auto sessionId = newUuidV4();
  auto destination = _values.defaultDestinationDirectory;
  log::receive()->info("Session Id: {}", sessionId);
  log::receive()->info("Destination Directory: {}", destination);

  // Keyed by the file's own id: a repeated id keeps the later file at the first one's place.
  OrderedMap<ReceivingFile> files;
  files.reserve(request.files.size());
  for (auto& [key, file] : request.files) {
    auto id = file.id;
    files.insertOrAssign(std::move(id), ReceivingFile{.file = std::move(file)});
  }
  auto sender = toDevice(request.info, remoteIp);
  ReceiveSessionState session{
      .sessionId = sessionId,
      .status = SessionStatus::waiting,
      .sender = std::move(sender),
      .senderAlias = request.info.alias,
      .files = std::move(files),
      .destinationDirectory = std::move(destination),
      .cacheDirectory = _values.defaultCacheDirectory,
      .saveToGallery = false,
  };
  _serverUtils.setState([&](const std::optional<ServerState>& state) {
    return state->copyWith({.session = std::move(session)});
  });

  // Every offered file is accepted, but for those under version-control folders; nobody is
  // asked.
  OrderedMap<std::string> tokens;
  _serverUtils.setState([&](const std::optional<ServerState>& state) {
    const auto& waiting = *state->session;
    OrderedMap<ReceivingFile> accepted;
    accepted.reserve(waiting.files.size());
    for (const auto& [id, file] : waiting.files) {
      if (versionControlFolderIn(file.file.fileName)) {
        accepted.insertOrAssign(
            id, file.copyWith({.status = FileStatus::skipped,
                               .errorMessage = std::string(kVersionControlReason)}));
        continue;
      }
      auto token = newUuidV4();
      tokens.insertOrAssign(id, token);
      accepted.insertOrAssign(id, file.copyWith({.status = FileStatus::queue,
                                                 .token = std::move(token),
                                                 .desiredName = file.file.fileName,
                                                 .savedToGallery = false}));
    }
    return state->copyWith({.session = waiting.copyWith(
                                {.status = SessionStatus::sending, .files = std::move(accepted)})});
  });

  logSkipped(_serverUtils.getState().session->files);
  _activity = Activity{
      .sessionId = sessionId, .lastActivity = _settings.clock->steadyNow(), .bytesAtChecks = {0}};
  armIdleCheck(idleTimeoutOf(*_activity));
  armStallCheck();
  // Nothing may come for an offer whose every file was skipped: it ends at once.
  if (tokens.empty()) finishSessionIfDone(sessionId);
  return tokens;
}

http::Response ReceiveController::_cancelHandler(const http::Request& request, ApiVersion mode) {
  const HttpError refused(Status::forbidden, "No permission");
  const auto& state = _serverUtils.getState();
  if (!state.session) throw refused;
  const auto& session = *state.session;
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
  if (!_serverUtils.getState().session) return;
  auto now = _settings.clock->epochMillis();
  _serverUtils.setState([&](const std::optional<ServerState>& state) {
    return state->copyWith({.session = state->session->copyWith(
                                {.status = SessionStatus::canceledBySender, .endTime = now})});
  });
}

http::Response ReceiveController::_showHandler(const http::Request& request) {
  auto token = request.query("token");
  if (!token || !constantTimeEquals(*token, _settings.showToken))
    throw HttpError(Status::forbidden, "Invalid token");
  return ServerUtils::responseJson(Status::ok);
}

void ReceiveController::closeSession() {
  auto state = _serverUtils.getStateOrNull();
  if (!state || !state->session) return;
  _serverUtils.setState([](const std::optional<ServerState>& current) {
    return current->copyWith({.session = nullptr});
  });
}

void ReceiveController::scheduleClose(std::string sessionId) {
  asio::post(_executor,
             [this, alive = std::weak_ptr<int>(_lifetime), sessionId = std::move(sessionId)] {
               if (alive.expired()) return;
               // Only the session it was scheduled for: a newer one is not ours to close.
               const auto state = _serverUtils.getStateOrNull();
               if (state && state->session && state->session->sessionId == sessionId)
                 closeSession();
             });
}

}  // namespace skiffline
