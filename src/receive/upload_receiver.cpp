#include "receive/upload_receiver.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "receive/file_saver.hpp"
#include "server/http/http_error.hpp"
#include "server/server_utils.hpp"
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

}  // namespace

// Keeps the uploads under way, and the watch's count of them, right on every way out of the
// handler.
class UploadReceiver::UploadUnderWay {
 public:
  UploadUnderWay(UploadReceiver& owner, UploadInFlight upload)
      : _owner(owner),
        _alive(owner._lifetime.guard()),
        _entry(owner._underWay.add(std::move(upload))) {
    _owner._watch.uploadBegan(_entry->sessionId);
  }
  UploadUnderWay(const UploadUnderWay&) = delete;
  UploadUnderWay& operator=(const UploadUnderWay&) = delete;
  ~UploadUnderWay() {
    if (!_alive) return;
    _owner._watch.uploadEnded(_entry->sessionId, _entry->request->bodyReceived());
    _owner._underWay.remove(_entry);
    if (_owner._uploadEnded) _owner._uploadEnded();
  }

  UploadInFlight& operator*() const { return *_entry; }

 private:
  UploadReceiver& _owner;
  Lifetime::Guard _alive;
  UploadsUnderWay::Entry _entry;
};

UploadReceiver::UploadReceiver(Parts parts)
    : _session(parts.session),
      _watch(parts.watch),
      _clock(parts.clock),
      _fileWork(parts.fileWork),
      _sessionEnded(std::move(parts.sessionEnded)),
      _uploadEnded(std::move(parts.uploadEnded)) {}

UploadReceiver::~UploadReceiver() = default;

void UploadReceiver::sessionAccepted(const std::string& sessionId) {
  _savesOf = sessionId;
  _saves = std::make_shared<SaveMemory>();
}

std::shared_ptr<SaveMemory> UploadReceiver::saveMemoryOf(const std::string& sessionId) const {
  return _saves && _savesOf == sessionId ? _saves : nullptr;
}

AcceptedUpload UploadReceiver::admit(const http::Request& request, ApiVersion mode) {
  const auto& current = _session.current();
  auto upload = admitUpload(current ? &*current : nullptr,
                            {.sessionId = request.query("sessionId"),
                             .fileId = request.query("fileId"),
                             .token = request.query("token")},
                            RequestExt::ip(request), mode);
  // In the same step as the checks: clearing the token admits exactly one upload per file.
  _session.fileBegins(upload.fileId, _clock.epochMillis());
  return upload;
}

asio::awaitable<http::Response> UploadReceiver::receive(http::Request& request,
                                                                  ApiVersion mode) {
  const auto upload = admit(request, mode);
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
  std::string path;
  try {
    path = co_await saveBody(request, upload, inFlight);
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

asio::awaitable<std::string> UploadReceiver::saveBody(http::Request& request,
                                                         const AcceptedUpload& upload,
                                                         UploadInFlight& inFlight) {
  // A size below zero: whatever comes is more than announced.
  if (!upload.size) throw std::runtime_error(std::string(kLargerThanAnnounced));
  const auto memory = saveMemoryOf(upload.sessionId);
  const RoomNeeded room(*upload.size == 0 ? 0 : _underWay.spaceStillComing(),
                        _underWay.inodesStillComing(inFlight));
  const auto readBody = [&request](asio::mutable_buffer buffer) {
    return request.readSome(buffer);
  };
  std::string planned;
  std::string path;
  if (*upload.size <= kWholeBodyLimit) {
    // Read whole, then written off the loop: the loop goes on with the other connections'
    // uploads meanwhile, and their files are made side by side.
    const auto body = co_await readWholeBody(*upload.size, readBody);
    const auto save = [&] {
      return saveWholeFile(upload.desiredName, upload.destinationDirectory, memory, room,
                           body.text(), planned);
    };
    try {
      if (_fileWork != nullptr)
        path = co_await _fileWork->run(save);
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
  co_return path;
}

void UploadReceiver::logSaving(const AcceptedUpload& upload, const std::string& planned) const {
  log::receive()->info("Saving {} to {}", logSafe(upload.fileName), logSafe(planned));
  // Who sent it: a daemon's log is read later, by someone who was not asked.
  if (const auto* session = _session.find(upload.sessionId))
    log::receive()->info("  sent by {} ({})", logSafe(session->senderAlias), session->sender.ip);
}

void UploadReceiver::reportProgress(UploadInFlight& upload, const std::string& fileId,
                                       std::uint64_t bytes) {
  upload.written = bytes;
  if (_session.find(upload.sessionId) != nullptr) _session.fileProgress(fileId, bytes);
}

bool UploadReceiver::recordSaved(const AcceptedUpload& upload, const std::string& path,
                                    std::uint64_t bytes) {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr || session->status != SessionStatus::sending) return false;
  _session.fileFinished(upload.fileId, FileStatus::finished, path, std::nullopt, bytes);
  return true;
}

void UploadReceiver::recordFailed(const AcceptedUpload& upload, const std::string& error,
                                     std::uint64_t bytes) {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr) return;
  // A file failed already (its session closed as stalled) keeps the reason it got first.
  const auto file = session->files.find(upload.fileId);
  if (!file || file->status() != FileStatus::sending) return;
  _session.fileFinished(upload.fileId, FileStatus::failed, std::nullopt, error, bytes);
}

void UploadReceiver::finishSessionIfDone(const std::string& sessionId) {
  const auto* session = _session.find(sessionId);
  if (session == nullptr || session->status != SessionStatus::sending || !_session.allFilesDone())
    return;
  _session.end(
      _session.anyFileFailed() ? SessionStatus::finishedWithErrors : SessionStatus::finished,
      _clock.epochMillis());
  const auto text = _session.current()->message();
  log::receive()->info("Received message: {}", text ? logSafe(*text) : std::string("null"));
  if (_sessionEnded) _sessionEnded(sessionId);
  log::receive()->info("Received all files.");
}

bool UploadReceiver::savedInItsSession(const AcceptedUpload& upload) const {
  const auto* session = _session.find(upload.sessionId);
  if (session == nullptr) return false;
  const auto file = session->files.find(upload.fileId);
  return file && file->status() == FileStatus::finished;
}

}  // namespace skiffline
