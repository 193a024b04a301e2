#include "transfers/transfers_service.hpp"

#include <algorithm>
#include <utility>

namespace skiffline {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often an active transfer is published when nothing else changes.
constexpr std::chrono::seconds kRefreshInterval{1};

TransferState stateOf(SessionStatus status) {
  switch (status) {
    case SessionStatus::waiting:
    case SessionStatus::sending:
      return TransferState::active;
    case SessionStatus::finished:
      return TransferState::done;
    case SessionStatus::finishedWithErrors:
      return TransferState::doneWithErrors;
    case SessionStatus::canceledBySender:
      return TransferState::cancelled;
  }
  return TransferState::active;
}

TransferFile fileOf(const ReceivingFile& received, std::uint64_t bytes) {
  return TransferFile{
      .name = received.file.fileName,
      .size = received.file.size,
      .status = received.status,
      .bytes = bytes,
      .error = received.errorMessage.value_or(""),
      .path = received.path.value_or(""),
  };
}

// What a transfer counts as done: the bytes of files that arrived or are arriving; a file
// that failed no longer counts, though its bar still shows how far it came.
std::uint64_t countedBytes(const TransferFile& file) {
  return file.status == FileStatus::failed || file.status == FileStatus::skipped ? 0 : file.bytes;
}

void replaceFile(Transfer& transfer, TransferFile& file, TransferFile changed) {
  transfer.doneBytes = transfer.doneBytes - countedBytes(file) + countedBytes(changed);
  file = std::move(changed);
}

// The files that were still to come when the transfer ended never will: waiting ones are
// skipped, the ones under way were cut off.
void settleUnfinished(Transfer& transfer) {
  std::vector<std::string> ids;
  for (const auto& [id, file] : transfer.files) {
    if (!isFileDone(file.status)) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto* file = transfer.files.find(id);
    auto settled = *file;
    if (settled.status == FileStatus::sending) {
      settled.status = FileStatus::failed;
      settled.error = "Cancelled";
    } else {
      settled.status = FileStatus::skipped;
    }
    replaceFile(transfer, *file, std::move(settled));
  }
}

}  // namespace

TransferState endStateOf(const OrderedMap<TransferFile>& files) {
  const bool clean = std::all_of(files.begin(), files.end(), [](const auto& entry) {
    return entry.second.status == FileStatus::finished;
  });
  return clean ? TransferState::done : TransferState::doneWithErrors;
}

TransfersService::TransfersService(boost::asio::any_io_executor executor, Clock& clock,
                                   ServerUtils& server, ReceiveController& receive)
    : _executor(std::move(executor)), _clock(clock), _receive(receive), _publishTimer(_executor) {
  server.onStateChanged([this](const std::optional<ServerState>& state) { followSession(state); });
  receive.onUploadProgress([this](const UploadProgress& progress) {
    if (auto* entry = find(progress.sessionId))
      setFileBytes(*entry, progress.fileId, progress.bytes);
  });
}

TransfersService::~TransfersService() = default;

void TransfersService::onChanged(Listener listener) {
  _listeners.push_back(std::move(listener));
}

void TransfersService::followSession(const std::optional<ServerState>& state) {
  const ReceiveSessionState* session = state && state->session ? &*state->session : nullptr;
  if (session != nullptr) {
    if (auto* entry = find(session->sessionId)) {
      updateIncoming(*entry, *session);
    } else {
      openIncoming(*session);
    }
  }
  endIncomingExcept(session != nullptr ? session->sessionId : std::string());
}

void TransfersService::openIncoming(const ReceiveSessionState& session) {
  Entry entry;
  auto& transfer = entry.transfer;
  transfer.id = session.sessionId;
  transfer.direction = TransferDirection::incoming;
  transfer.peerAlias = session.senderAlias;
  transfer.peerAddress = session.sender.ip;
  transfer.files.reserve(session.files.size());
  for (const auto& [id, received] : session.files) {
    transfer.files.insertOrAssign(id, fileOf(received, 0));
    // A file not accepted (skipped) will never come.
    if (received.status != FileStatus::skipped)
      transfer.totalBytes +=
          static_cast<std::uint64_t>(std::max<std::int64_t>(received.file.size, 0));
  }
  entry.seenFiles = session.files;
  entry.order = ++_began;
  auto& opened = _entries.insert_or_assign(session.sessionId, std::move(entry)).first->second;
  updateIncoming(opened, session);
  changed(opened);
}

// The session's files share every entry that did not change with the ones seen last time,
// so comparing where the entries live finds the changed ones without comparing files.
void TransfersService::updateIncoming(Entry& entry, const ReceiveSessionState& session) {
  auto& transfer = entry.transfer;
  const auto& now = session.files;
  bool any = false;
  now.forEachChangedSince(entry.seenFiles, [&](std::size_t, const auto& current) {
    auto* file = transfer.files.find(current.first);
    if (file == nullptr) return;
    replaceFile(transfer, *file, fileOf(current.second, file->bytes));
    any = true;
  });
  entry.seenFiles = now;
  const auto state = stateOf(session.status);
  if (state != transfer.state) {
    if (state == TransferState::cancelled) settleUnfinished(transfer);
    transfer.state = state;
    any = true;
  }
  if (any) changed(entry);
  if (transfer.state != TransferState::active) forgetOldEnded();
}

// The session this one was is gone while it was still under way: closed because its sender
// went quiet, or cancelled here.
void TransfersService::endIncomingExcept(const std::string& currentId) {
  bool ended = false;
  for (auto& [id, entry] : _entries) {
    auto& transfer = entry.transfer;
    if (transfer.direction != TransferDirection::incoming || id == currentId ||
        transfer.state != TransferState::active)
      continue;
    settleUnfinished(transfer);
    transfer.state = TransferState::cancelled;
    changed(entry);
    ended = true;
  }
  // Called at every change of the server's state, most of which end nothing.
  if (ended) forgetOldEnded();
}

void TransfersService::putOutgoing(Transfer transfer, Cancel cancel) {
  auto* entry = find(transfer.id);
  if (entry == nullptr) {
    Entry made;
    made.order = ++_began;
    entry = &_entries.insert_or_assign(transfer.id, std::move(made)).first->second;
  }
  transfer.revision = entry->transfer.revision;
  entry->transfer = std::move(transfer);
  if (cancel) entry->cancel = std::move(cancel);
  changed(*entry);
  if (entry->transfer.state != TransferState::active) forgetOldEnded();
}

void TransfersService::progress(const std::string& transferId, const std::string& fileId,
                                std::uint64_t bytes) {
  if (auto* entry = find(transferId)) setFileBytes(*entry, fileId, bytes);
}

void TransfersService::setFileBytes(Entry& entry, const std::string& fileId, std::uint64_t bytes) {
  auto* file = entry.transfer.files.find(fileId);
  if (file == nullptr || file->bytes == bytes) return;
  // The speed counts bytes as they come, whatever becomes of their file later.
  if (bytes > file->bytes) entry.moved += bytes - file->bytes;
  auto moved = *file;
  moved.bytes = bytes;
  replaceFile(entry.transfer, *file, std::move(moved));
  entry.speed.note(_clock.steadyNow(), entry.moved);
  changed(entry);
}

bool TransfersService::cancel(const std::string& transferId) {
  auto* entry = find(transferId);
  if (entry == nullptr || entry->transfer.state != TransferState::active) return false;
  if (entry->transfer.direction == TransferDirection::outgoing) {
    if (entry->cancel) entry->cancel();
    return true;
  }
  if (!_receive.cancelByUser(transferId)) return false;
  auto& transfer = entry->transfer;
  settleUnfinished(transfer);
  transfer.state = TransferState::cancelled;
  changed(*entry);
  forgetOldEnded();
  return true;
}

TransfersService::Entry* TransfersService::find(const std::string& transferId) {
  const auto found = _entries.find(transferId);
  return found == _entries.end() ? nullptr : &found->second;
}

void TransfersService::changed(Entry& entry) {
  ++entry.transfer.revision;
  publishSoon();
}

void TransfersService::forgetOldEnded() {
  std::vector<std::pair<std::uint64_t, std::string>> ended;
  for (const auto& [id, entry] : _entries) {
    if (entry.transfer.state != TransferState::active) ended.emplace_back(entry.order, id);
  }
  if (ended.size() <= kEndedTransfersKept) return;
  std::sort(ended.begin(), ended.end());
  for (std::size_t i = 0; i + kEndedTransfersKept < ended.size(); ++i)
    _entries.erase(ended[i].second);
}

void TransfersService::publishSoon(SteadyClock::duration delay) {
  const auto due = std::max(_lastPublish + kTransfersPublishInterval, SteadyClock::now() + delay);
  if (_publishPending && due >= _publishDue) return;
  _publishPending = true;
  _publishDue = due;
  // Re-arming ends the wait before, whose handler then sees operation_aborted.
  _publishTimer.expires_at(due);
  _publishTimer.async_wait(
      [this, alive = std::weak_ptr<int>(_lifetime)](boost::system::error_code ec) {
        if (ec || alive.expired()) return;
        publish();
      });
}

void TransfersService::publish() {
  _publishPending = false;
  _lastPublish = SteadyClock::now();
  const auto now = _clock.steadyNow();
  std::vector<const Entry*> order;
  order.reserve(_entries.size());
  for (auto& [id, entry] : _entries) {
    auto& transfer = entry.transfer;
    const bool active = transfer.state == TransferState::active;
    transfer.bytesPerSecond = active ? entry.speed.bytesPerSecond(now) : 0;
    transfer.timeLeft = active && transfer.totalBytes >= transfer.doneBytes
                            ? entry.speed.timeFor(transfer.totalBytes - transfer.doneBytes, now)
                            : std::nullopt;
    order.push_back(&entry);
  }
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    const bool aActive = a->transfer.state == TransferState::active;
    const bool bActive = b->transfer.state == TransferState::active;
    if (aActive != bActive) return aActive;
    return a->order > b->order;
  });
  std::vector<Transfer> list;
  list.reserve(order.size());
  for (const auto* entry : order) list.push_back(entry->transfer);
  for (const auto& listener : _listeners) listener(list);
  // While something moves, its speed and time left change even when no byte comes.
  if (!list.empty() && list.front().state == TransferState::active) publishSoon(kRefreshInterval);
}

}  // namespace skiffline
