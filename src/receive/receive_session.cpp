#include "receive/receive_session.hpp"

#include <utility>

#include "util/secure_random.hpp"

namespace skiffline {
namespace {

bool isDone(FileStatus status) {
  return status == FileStatus::finished || status == FileStatus::skipped ||
         status == FileStatus::failed;
}

}  // namespace

const ReceiveSessionState* ReceiveSession::find(std::string_view sessionId) const {
  return _session && _session->sessionId == sessionId ? &*_session : nullptr;
}

void ReceiveSession::tell(const ReceiveEvent& event) const {
  for (const auto& listener : _listeners) listener(event);
}

void ReceiveSession::recount() {
  _openFiles = 0;
  _failedFiles = 0;
  if (!_session) return;
  for (const auto& [id, file] : _session->files) {
    if (!isDone(file.status)) ++_openFiles;
    if (file.status == FileStatus::failed) ++_failedFiles;
  }
}

ReceivingFile* ReceiveSession::file(const std::string& fileId) {
  return _session ? _session->files.find(fileId) : nullptr;
}

void ReceiveSession::replace(std::optional<ReceiveSessionState> value) {
  if (_session == value) return;
  if (_session) close(CloseReason::replaced);
  if (value) open(std::move(*value));
}

void ReceiveSession::open(ReceiveSessionState session) {
  _session = std::move(session);
  recount();
  tell(SessionOpened{*_session});
}

std::size_t ReceiveSession::accept() {
  std::size_t tokens = 0;
  auto& files = _session->files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Written in place: the map is ours alone, so no entry is copied.
    auto& entry = files.valueAt(i);
    if (entry.status == FileStatus::skipped) continue;
    entry.status = FileStatus::queue;
    entry.token = newUuidV4();
    entry.desiredName = entry.file.fileName;
    entry.savedToGallery = false;
    ++tokens;
  }
  _session->status = SessionStatus::sending;
  recount();
  tell(SessionAccepted{*_session});
  return tokens;
}

void ReceiveSession::fileBegins(const std::string& fileId, std::int64_t nowMillis) {
  auto* entry = file(fileId);
  if (entry == nullptr) return;
  entry->status = FileStatus::sending;
  entry->token.reset();
  if (!_session->startTime) _session->startTime = nowMillis;
  tell(FileChanged{_session->sessionId, fileId, *entry, 0});
}

void ReceiveSession::fileProgress(const std::string& fileId, std::uint64_t bytes) {
  const auto* entry = file(fileId);
  if (entry == nullptr) return;
  tell(FileChanged{_session->sessionId, fileId, *entry, bytes});
}

void ReceiveSession::fileFinished(const std::string& fileId, FileStatus status,
                                  std::optional<std::string> path,
                                  std::optional<std::string> errorMessage, std::uint64_t bytes) {
  auto* entry = file(fileId);
  if (entry == nullptr) return;
  const bool wasOpen = !isDone(entry->status);
  const bool wasFailed = entry->status == FileStatus::failed;
  entry->status = status;
  entry->path = std::move(path);
  entry->savedToGallery = false;
  entry->errorMessage = std::move(errorMessage);
  if (wasOpen && isDone(status)) --_openFiles;
  if (!wasOpen && !isDone(status)) ++_openFiles;
  if (wasFailed != (status == FileStatus::failed)) wasFailed ? --_failedFiles : ++_failedFiles;
  tell(FileChanged{_session->sessionId, fileId, *entry, bytes});
}

void ReceiveSession::end(SessionStatus status, std::int64_t endMillis) {
  if (!_session) return;
  _session->status = status;
  _session->endTime = endMillis;
  tell(SessionEnded{*_session});
}

void ReceiveSession::close(CloseReason reason) {
  if (!_session) return;
  const auto closed = std::exchange(_session, std::nullopt);
  recount();
  tell(SessionClosed{closed->sessionId, reason});
}

}  // namespace skiffline
