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
  for (const auto file : _session->files) {
    if (!isDone(file.status())) ++_openFiles;
    if (file.status() == FileStatus::failed) ++_failedFiles;
  }
}

std::optional<std::size_t> ReceiveSession::positionOf(const std::string& fileId) const {
  return _session ? _session->files.positionOf(fileId) : std::nullopt;
}

void ReceiveSession::tellFile(const std::string& fileId, std::size_t position,
                              std::uint64_t bytesBefore) const {
  tell(FileChanged{_session->sessionId, fileId, position, _session->files.at(position),
                   bytesBefore});
}

void ReceiveSession::replace(std::optional<ReceiveSessionState> value) {
  // An equal value changes nothing, so the followers hear no event.
  if (_session == value) return;
  // open would overwrite the old session without a SessionClosed, so it is closed first.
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
    const auto file = files.at(i);
    if (file.status() == FileStatus::skipped) continue;
    // Written in place: the table is ours alone, so nothing is copied.
    files.setStatus(i, FileStatus::queue);
    files.giveToken(i, newUuidV4Bytes());
    files.setDesiredName(i, file.name());
    files.setSavedToGallery(i, false);
    ++tokens;
  }
  _session->status = SessionStatus::sending;
  recount();
  tell(SessionAccepted{*_session});
  return tokens;
}

void ReceiveSession::fileBegins(const std::string& fileId, std::int64_t nowMillis) {
  const auto position = positionOf(fileId);
  if (!position) return;
  auto& files = _session->files;
  const auto before = files.at(*position).bytes();
  files.setStatus(*position, FileStatus::sending);
  files.clearToken(*position);
  files.setBytes(*position, 0);
  if (!_session->startTime) _session->startTime = nowMillis;
  tellFile(fileId, *position, before);
}

void ReceiveSession::fileProgress(const std::string& fileId, std::uint64_t bytes) {
  const auto position = positionOf(fileId);
  if (!position) return;
  auto& files = _session->files;
  const auto before = files.at(*position).bytes();
  files.setBytes(*position, bytes);
  tellFile(fileId, *position, before);
}

void ReceiveSession::fileFinished(const std::string& fileId, FileStatus status,
                                  std::optional<std::string> path,
                                  std::optional<std::string> errorMessage, std::uint64_t bytes) {
  const auto position = positionOf(fileId);
  if (!position) return;
  auto& files = _session->files;
  const auto was = files.at(*position);
  const bool wasOpen = !isDone(was.status());
  const bool wasFailed = was.status() == FileStatus::failed;
  const auto before = was.bytes();
  files.setStatus(*position, status);
  files.setPath(*position, path);
  files.setSavedToGallery(*position, false);
  files.setError(*position, errorMessage);
  files.setBytes(*position, bytes);
  if (wasOpen && isDone(status)) --_openFiles;
  if (!wasOpen && !isDone(status)) ++_openFiles;
  if (wasFailed != (status == FileStatus::failed)) wasFailed ? --_failedFiles : ++_failedFiles;
  tellFile(fileId, *position, before);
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
  tell(SessionClosed{closed->sessionId, reason, closed->files});
}

}  // namespace skiffline
