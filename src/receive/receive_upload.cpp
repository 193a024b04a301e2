// The upload route: checks, streaming the body into a free path, and the bookkeeping of the
// file and its session.

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "model/mapping/mapping.hpp"
#include "receive/file_saver.hpp"
#include "receive/receive_controller.hpp"
#include "server/http/http_error.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

using http::HttpError;
using http::Status;

namespace asio = boost::asio;

std::string orNull(const std::optional<std::string>& value) {
  return value ? logSafe(*value) : std::string("null");
}

// Keeps the count of uploads under way right on every way out of the handler.
class UploadUnderWay {
 public:
  explicit UploadUnderWay(std::function<void(int)> note) : _note(std::move(note)) { _note(+1); }
  UploadUnderWay(const UploadUnderWay&) = delete;
  UploadUnderWay& operator=(const UploadUnderWay&) = delete;
  ~UploadUnderWay() { _note(-1); }

 private:
  std::function<void(int)> _note;
};

}  // namespace

asio::awaitable<http::Response> ReceiveController::_uploadHandler(http::Request& request,
                                                                  ApiVersion mode) {
  auto upload = acceptUpload(request, mode);

  UploadUnderWay underWay(
      _lifetime.guarded([this, id = upload.sessionId, request = &request](int n) {
        noteUploadActivity(id, n);
        noteUploadUnderWay(id, request, n > 0);
      }));
  std::optional<std::string> error;
  std::string path;
  try {
    auto claimed = claimFilePath(upload.desiredName, upload.destinationDirectory,
                                 nameCountersOf(upload.sessionId));
    path = claimed.path;
    // Who sent it: a daemon's log is read later, by someone who was not asked.
    const auto* session = _session.find(upload.sessionId);
    log::receive()->info("Saving {} to {} from {} ({})", logSafe(upload.fileName), logSafe(path),
                         session ? logSafe(session->senderAlias) : std::string("?"),
                         session ? session->sender.ip : std::string("?"));
    // Straight from the connection into the file: no copy, no per-chunk work of ours.
    co_await saveFile(
        std::move(claimed), [this, &upload](std::uint64_t bytes) { reportProgress(upload, bytes); },
        [&request](asio::mutable_buffer buffer) { return request.readSome(buffer); });
  } catch (const std::exception& e) {
    error = e.what();
  }

  if (!error) {
    // The session was cancelled (or closed) while we wrote: the bytes stay, nothing is recorded.
    if (!recordSaved(upload, path))
      throw HttpError(Status::internal_server_error, "Server is in invalid state");
    log::receive()->info("Saved {}.", logSafe(upload.fileName));
  } else {
    log::receive()->info("Failed to save file {}", logSafe(*error));
    recordFailed(upload, *error);
  }
  finishSessionIfDone(upload.sessionId);
  if (savedInItsSession(upload)) co_return ServerUtils::responseJson(Status::ok);
  throw HttpError(Status::internal_server_error, "Could not save file");
}

void ReceiveController::noteUploadUnderWay(const std::string& sessionId, http::Request* request,
                                           bool begins) {
  if (begins) {
    _uploadsUnderWay.emplace_back(sessionId, request);
    return;
  }
  std::erase_if(_uploadsUnderWay, [&](const auto& upload) { return upload.second == request; });
}

bool ReceiveController::cancelByUser(const std::string& sessionId) {
  const auto* session = _session.find(sessionId);
  if (session == nullptr ||
      (session->status != SessionStatus::waiting && session->status != SessionStatus::sending))
    return false;
  log::receive()->info("Session {} cancelled on this device.", sessionId);
  closeSession(CloseReason::cancelled);
  // Cut after the session is gone: each cut upload then finds nothing to record into.
  const auto cut = _uploadsUnderWay;
  for (const auto& [id, request] : cut) {
    if (id == sessionId) request->cutOff();
  }
  return true;
}

void ReceiveController::reportProgress(AcceptedUpload& upload, std::uint64_t bytes) {
  upload.bytes = bytes;
  if (isOpen(upload.sessionId)) _session.fileProgress(upload.fileId, bytes);
}

ReceiveController::AcceptedUpload ReceiveController::acceptUpload(const http::Request& request,
                                                                  ApiVersion mode) {
  if (!_session.current()) throw HttpError(Status::conflict, "No session");
  const auto& session = *_session.current();

  const auto ip = RequestExt::ip(request);
  if (ip != session.sender.ip) {
    log::receive()->info("Invalid ip address: {} (expected: {})", ip, session.sender.ip);
    throw HttpError(Status::forbidden, "Invalid IP address: " + ip);
  }
  if (session.status != SessionStatus::sending) {
    log::receive()->info("Wrong state: {} (expected: {})", toString(session.status),
                         toString(SessionStatus::sending));
    throw HttpError(Status::conflict, "Recipient is in wrong state");
  }
  const auto fileId = request.query("fileId");
  const auto token = request.query("token");
  const auto sessionId = request.query("sessionId");
  if (!fileId || !token || (mode == ApiVersion::v2 && !sessionId)) {
    // A token is a credential: its value never reaches the log.
    log::receive()->info("Missing parameters: fileId={}, token={}, sessionId={}", orNull(fileId),
                         token ? "<redacted>" : "null", orNull(sessionId));
    throw HttpError(Status::bad_request, "Missing parameters");
  }
  if (mode == ApiVersion::v2 && *sessionId != session.sessionId) {
    // Never the expected id: a guesser would read the real one in the log.
    log::receive()->info("Wrong session id: {}", logSafe(*sessionId));
    throw HttpError(Status::forbidden, "Invalid session id");
  }
  const ReceivingFile* file = session.files.find(*fileId);
  if (!file || !file->token || !constantTimeEquals(*token, *file->token)) {
    log::receive()->info("Wrong fileId: {} (expected: {})", logSafe(*fileId),
                         file ? logSafe(file->file.id) : std::string("null"));
    throw HttpError(Status::forbidden, "Invalid token");
  }

  AcceptedUpload upload{
      .sessionId = session.sessionId,
      .fileId = *fileId,
      .fileName = file->file.fileName,
      .desiredName = file->desiredName.value_or(file->file.fileName),
      .destinationDirectory = session.destinationDirectory,
  };
  // In the same step as the checks: clearing the token admits exactly one upload per file.
  _session.fileBegins(upload.fileId, _settings.clock->epochMillis());
  return upload;
}

bool ReceiveController::recordSaved(const AcceptedUpload& upload, const std::string& path) {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr || session->status != SessionStatus::sending) return false;
  _session.fileFinished(upload.fileId, FileStatus::finished, path, std::nullopt, upload.bytes);
  return true;
}

void ReceiveController::recordFailed(const AcceptedUpload& upload, const std::string& error) {
  if (!isOpen(upload.sessionId)) return;
  _session.fileFinished(upload.fileId, FileStatus::failed, std::nullopt, error, upload.bytes);
}

void ReceiveController::finishSessionIfDone(const std::string& sessionId) {
  const auto* session = _session.find(sessionId);
  if (session == nullptr || session->status != SessionStatus::sending || !_session.allFilesDone())
    return;
  _session.end(
      _session.anyFileFailed() ? SessionStatus::finishedWithErrors : SessionStatus::finished,
      _settings.clock->epochMillis());
  const auto text = _session.current()->message();
  log::receive()->info("Received message: {}", text ? logSafe(*text) : std::string("null"));
  scheduleClose(sessionId);
  log::receive()->info("Received all files.");
}

bool ReceiveController::savedInItsSession(const AcceptedUpload& upload) const {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr) return false;
  const auto* file = session->files.find(upload.fileId);
  return file && file->status == FileStatus::finished;
}

}  // namespace skiffline
