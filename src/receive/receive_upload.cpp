// The upload route: checks, streaming the body into a free path, and the bookkeeping of the
// file and its session.

#include <algorithm>
#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/mapping/mapping.hpp"
#include "receive/file_saver.hpp"
#include "receive/receive_controller.hpp"
#include "server/http/http_error.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

// GCC 12 takes the recycling allocator Asio uses for coroutine frames for a mismatched
// new/delete pair once WorkerPool::run is inlined here; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace skiffline {
namespace {

using http::HttpError;
using http::Status;

namespace asio = boost::asio;

std::string orNull(const std::optional<std::string>& value) {
  return value ? logSafe(*value) : std::string("null");
}

}  // namespace

// Keeps the uploads under way, and the count of them, right on every way out of the handler.
class ReceiveController::UploadUnderWay {
 public:
  UploadUnderWay(ReceiveController& owner, UploadInFlight upload)
      : _owner(owner),
        _alive(owner._lifetime.guard()),
        _entry(owner._uploadsUnderWay.insert(owner._uploadsUnderWay.end(), std::move(upload))) {
    _owner.noteUploadActivity(_entry->sessionId, +1);
  }
  UploadUnderWay(const UploadUnderWay&) = delete;
  UploadUnderWay& operator=(const UploadUnderWay&) = delete;
  ~UploadUnderWay() {
    if (!_alive) return;
    _owner.noteUploadActivity(_entry->sessionId, -1);
    auto& activity = _owner._activity;
    if (activity && activity->sessionId == _entry->sessionId)
      activity->bytesOfEndedUploads += _entry->request->bodyReceived();
    _owner._uploadsUnderWay.erase(_entry);
    _owner.tidyFoldersIfIdle();
  }

  UploadInFlight& operator*() const { return *_entry; }

 private:
  ReceiveController& _owner;
  Lifetime::Guard _alive;
  std::list<UploadInFlight>::iterator _entry;
};

asio::awaitable<http::Response> ReceiveController::_uploadHandler(http::Request& request,
                                                                  ApiVersion mode) {
  const auto upload = acceptUpload(request, mode);
  const UploadUnderWay underWay(
      *this,
      {.sessionId = upload.sessionId,
       .request = &request,
       .announced = upload.size.value_or(0),
       .inodes = 1 + static_cast<std::uint64_t>(std::count(upload.desiredName.begin(),
                                                           upload.desiredName.end(), '/'))});
  auto& inFlight = *underWay;
  std::optional<std::string> error;
  bool noSpace = false;
  std::string planned;
  std::string path;
  try {
    // A size below zero: whatever comes is more than announced.
    if (!upload.size) throw std::runtime_error(std::string(kLargerThanAnnounced));
    const auto memory = saveMemoryOf(upload.sessionId);
    const RoomNeeded room(*upload.size == 0 ? 0 : spaceStillComing(),
                          inodesStillComing(inFlight));
    const auto readBody = [&request](asio::mutable_buffer buffer) {
      return request.readSome(buffer);
    };
    if (*upload.size <= kWholeBodyLimit) {
      // Read whole, then written off the loop: the loop goes on with the other connections'
      // uploads meanwhile, and their files are made side by side.
      const auto body = co_await readWholeBody(*upload.size, readBody);
      const auto save = [&] {
        return saveWholeFile(upload.desiredName, upload.destinationDirectory, memory, room,
                             body.text(), planned);
      };
      try {
        if (_settings.fileWork != nullptr)
          path = co_await _settings.fileWork->run(save);
        else
          path = save();
      } catch (...) {
        if (!planned.empty()) logSaving(upload, planned);
        throw;
      }
      logSaving(upload, planned);
      reportProgress(inFlight, upload.fileId, body.size);
    } else {
      auto claimed =
          claimFilePath(upload.desiredName, upload.destinationDirectory, memory.get(), room);
      inFlight.inodes = 0;
      planned = claimed.path();
      logSaving(upload, planned);
      // Straight from the connection into the file: no copy, no per-chunk work of ours.
      path = co_await saveFile(
          std::move(claimed), *upload.size,
          [this, &inFlight, &upload](std::uint64_t bytes) {
            reportProgress(inFlight, upload.fileId, bytes);
          },
          readBody);
    }
    if (path != planned)
      log::receive()->info("{} was taken meanwhile; saved as {}", logSafe(planned), logSafe(path));
  } catch (const NotEnoughFreeSpace& e) {
    error = e.what();
    noSpace = true;
  } catch (const std::exception& e) {
    error = e.what();
  }

  if (!error) {
    // The session was cancelled (or closed) while we wrote: the file stays, nothing is recorded.
    if (!recordSaved(upload, path, inFlight.written))
      throw HttpError(Status::internal_server_error, "Server is in invalid state");
    log::receive()->info("Saved {}.", logSafe(upload.fileName));
  } else {
    log::receive()->info("Failed to save file {}", logSafe(*error));
    recordFailed(upload, *error, inFlight.written);
  }
  finishSessionIfDone(upload.sessionId);
  if (savedInItsSession(upload)) co_return ServerUtils::responseJson(Status::ok);
  if (noSpace) throw HttpError(Status::insufficient_storage, *error);
  throw HttpError(Status::internal_server_error, "Could not save file");
}

void ReceiveController::logSaving(const AcceptedUpload& upload, const std::string& planned) const {
  log::receive()->info("Saving {} to {}", logSafe(upload.fileName), logSafe(planned));
  // Who sent it: a daemon's log is read later, by someone who was not asked.
  if (const auto* session = _session.find(upload.sessionId))
    log::receive()->info("  sent by {} ({})", logSafe(session->senderAlias), session->sender.ip);
}

void ReceiveController::cutUploadsOf(const std::string& sessionId) {
  std::vector<http::Request*> cut;
  for (const auto& upload : _uploadsUnderWay) {
    if (upload.sessionId == sessionId) cut.push_back(upload.request);
  }
  // Each cut ends its handler later, on the loop; none of them changes the list now.
  for (auto* request : cut) request->cutOff();
}

bool ReceiveController::cancelByUser(const std::string& sessionId) {
  const auto* session = _session.find(sessionId);
  if (session == nullptr ||
      (session->status != SessionStatus::waiting && session->status != SessionStatus::sending))
    return false;
  log::receive()->info("Session {} cancelled on this device.", sessionId);
  closeSession(CloseReason::cancelled);
  // Cut after the session is gone: each cut upload then finds nothing to record into.
  cutUploadsOf(sessionId);
  return true;
}

std::uint64_t ReceiveController::spaceStillComing() const {
  std::uint64_t coming = 0;
  for (const auto& upload : _uploadsUnderWay)
    coming += upload.announced - std::min(upload.written, upload.announced);
  return coming;
}

std::uint64_t ReceiveController::inodesStillComing(const UploadInFlight& upload) const {
  std::uint64_t coming = 0;
  for (const auto& other : _uploadsUnderWay) {
    if (&other != &upload) coming += other.inodes;
  }
  return coming;
}

void ReceiveController::reportProgress(UploadInFlight& upload, const std::string& fileId,
                                       std::uint64_t bytes) {
  upload.written = bytes;
  if (isOpen(upload.sessionId)) _session.fileProgress(fileId, bytes);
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
  const auto file = session.files.find(*fileId);
  if (!file || !file->tokenIs(*token)) {
    log::receive()->info("Wrong fileId: {} (expected: {})", logSafe(*fileId),
                         file ? logSafe(file->id()) : std::string("null"));
    throw HttpError(Status::forbidden, "Invalid token");
  }

  AcceptedUpload upload{
      .sessionId = session.sessionId,
      .fileId = *fileId,
      .fileName = std::string(file->name()),
      .desiredName = std::string(file->desiredName()),
      .destinationDirectory = session.destinationDirectory,
      .size = file->size() >= 0 ? std::optional<std::uint64_t>(file->size()) : std::nullopt,
  };
  // In the same step as the checks: clearing the token admits exactly one upload per file.
  _session.fileBegins(upload.fileId, _settings.clock->epochMillis());
  return upload;
}

bool ReceiveController::recordSaved(const AcceptedUpload& upload, const std::string& path,
                                    std::uint64_t bytes) {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr || session->status != SessionStatus::sending) return false;
  _session.fileFinished(upload.fileId, FileStatus::finished, path, std::nullopt, bytes);
  return true;
}

void ReceiveController::recordFailed(const AcceptedUpload& upload, const std::string& error,
                                     std::uint64_t bytes) {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr) return;
  // A file failed already (its session closed as stalled) keeps the reason it got first.
  const auto file = session->files.find(upload.fileId);
  if (!file || file->status() != FileStatus::sending) return;
  _session.fileFinished(upload.fileId, FileStatus::failed, std::nullopt, error, bytes);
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
  const auto file = session->files.find(upload.fileId);
  return file && file->status() == FileStatus::finished;
}

}  // namespace skiffline
