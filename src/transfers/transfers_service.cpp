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

}  // namespace

TransfersService::TransfersService(boost::asio::any_io_executor executor, Clock& clock,
                                   ReceiveSession& receiving, CancelReceiving cancelReceiving)
    : _executor(std::move(executor)),
      _clock(clock),
      _cancelReceiving(std::move(cancelReceiving)),
      _publishTimer(_executor) {
  receiving.onEvent(_lifetime.guarded([this](const ReceiveEvent& event) { apply(event); }));
}

TransfersService::~TransfersService() = default;

void TransfersService::onChanged(Listener listener) {
  _followers.push_back(Follower{std::move(listener), {}});
  publishSoon();
}

void TransfersService::apply(const ReceiveEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SessionOpened>) {
          // One that waits for the user's decision is not a transfer yet.
          if (e.session.status != SessionStatus::waiting) openIncoming(e.session);
        } else if constexpr (std::is_same_v<E, SessionAccepted>) {
          openIncoming(e.session);
        } else if constexpr (std::is_same_v<E, FileChanged>) {
          auto* entry = find(e.sessionId);
          if (entry == nullptr) return;
          if (e.position >= filesOf(*entry).size()) return;
          if (entry->live != nullptr) {
            fileMoved(*entry, e.position, e.bytesBefore, e.file.bytes());
          } else {
            setFile(*entry, e.position, e.file.transfer());
          }
        } else if constexpr (std::is_same_v<E, SessionEnded>) {
          if (auto* entry = find(e.session.sessionId)) setState(*entry, stateOf(e.session.status));
        } else if constexpr (std::is_same_v<E, SessionClosed>) {
          auto* entry = find(e.sessionId);
          if (entry == nullptr) return;
          // The files as the session left them stay with the transfer.
          if (entry->live != nullptr) {
            entry->transfer.files = e.files;
            entry->live = nullptr;
          }
          // Gone while still under way: closed because its sender went quiet, or cancelled here.
          if (entry->transfer.state == TransferState::active)
            setState(*entry, TransferState::cancelled);
        }
      },
      event);
}

void TransfersService::openIncoming(const ReceiveSessionState& session) {
  if (find(session.sessionId) != nullptr) return;
  Transfer transfer{
      .id = session.sessionId,
      .direction = TransferDirection::incoming,
      .peerAlias = session.senderAlias,
      .peerAddress = session.sender.ip,
      .text = session.message(),
  };
  for (const auto file : session.files) {
    // A file not accepted (skipped) will never come.
    if (file.status() != FileStatus::skipped)
      transfer.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size(), 0));
    transfer.doneBytes += file.bytes();
  }
  auto& entry = open(std::move(transfer), {});
  entry.live = &session.files;
  setState(entry, stateOf(session.status));
}

TransfersService::Entry TransfersService::newEntry(Transfer transfer, Cancel cancel,
                                                  std::uint64_t order) {
  Entry entry;
  entry.order = order;
  entry.cancel = std::move(cancel);
  // A view tells a new transfer whole.
  entry.filesAnew = true;
  entry.transfer = std::move(transfer);
  return entry;
}

TransfersService::Entry& TransfersService::open(Transfer transfer, Cancel cancel) {
  const auto id = transfer.id;
  auto entry = newEntry(std::move(transfer), std::move(cancel), ++_began);
  if (const auto* old = find(id); old && old->transfer.state != TransferState::active)
    _ended.erase(old->order);
  auto& opened = _entries.insert_or_assign(id, std::move(entry)).first->second;
  changed(opened);
  if (opened.transfer.state != TransferState::active) {
    _ended.emplace(opened.order, id);
    forgetOldEnded();
  }
  return opened;
}

void TransfersService::addOutgoing(Transfer transfer, Cancel cancel) {
  if (transfer.state == TransferState::active || find(transfer.id) != nullptr) {
    open(std::move(transfer), std::move(cancel));
    return;
  }
  addEnded([transfer = std::move(transfer)]() mutable { return std::move(transfer); });
}

void TransfersService::addEnded(std::function<Transfer()> make) {
  if (_endedUnseen.size() == kEndedTransfersKept) _endedUnseen.pop_front();
  _endedUnseen.push_back({++_began, std::move(make)});
  publishSoon();
}

void TransfersService::takeEndedUnseen() {
  for (auto& unseen : _endedUnseen) {
    auto entry = newEntry(unseen.make(), {}, unseen.order);
    entry.changedSinceView = true;
    auto id = entry.transfer.id;
    _ended.emplace(entry.order, id);
    _entries.insert_or_assign(std::move(id), std::move(entry));
  }
  _endedUnseen.clear();
  dropOldEnded();
}

void TransfersService::applyOutgoing(const std::string& transferId, const TransferEvent& event) {
  auto* entry = find(transferId);
  if (entry == nullptr) return;
  if (const auto* file = std::get_if<TransferFileChanged>(&event)) {
    detach(*entry);
    if (const auto position = entry->transfer.files.positionOf(file->fileId))
      setFile(*entry, *position, file->file);
    return;
  }
  const auto& now = std::get<TransferChanged>(event).transfer;
  auto& transfer = entry->transfer;
  transfer.peerAlias = now.peerAlias;
  transfer.message = now.message;
  setState(*entry, now.state);
  changed(*entry);
}

void TransfersService::fileMoved(Entry& entry, std::size_t position, std::uint64_t bytesBefore,
                                 std::uint64_t bytesNow) {
  // The speed counts bytes as they come, whatever becomes of their file later.
  if (bytesNow > bytesBefore) {
    entry.moved += bytesNow - bytesBefore;
    entry.speed.note(_clock.steadyNow(), entry.moved);
  }
  // What came of a file that failed or was cut still came: the total agrees with the file bars.
  auto& transfer = entry.transfer;
  transfer.doneBytes = transfer.doneBytes - bytesBefore + bytesNow;
  // A file under way changes many times between two views: noted once for each run of them.
  auto& noted = entry.changedFiles;
  if (noted.empty() || noted.back() != position) noted.push_back(position);
  changed(entry);
}

void TransfersService::setFile(Entry& entry, std::size_t position, const TransferFile& file) {
  auto& files = entry.transfer.files;
  const auto before = files.at(position).bytes();
  // Written in place: a view tells its followers the file's values, never the table.
  files.setProgress(position, file);
  fileMoved(entry, position, before, file.bytes);
}

void TransfersService::detach(Entry& entry) {
  if (entry.live == nullptr) return;
  entry.transfer.files = *entry.live;
  entry.live = nullptr;
}

void TransfersService::setState(Entry& entry, TransferState state) {
  const auto before = entry.transfer.state;
  if (before == state) return;
  if (state == TransferState::cancelled) settleUnfinished(entry);
  entry.transfer.state = state;
  changed(entry);
  if (state == TransferState::active) {
    _ended.erase(entry.order);
    return;
  }
  if (before == TransferState::active) _ended.emplace(entry.order, entry.transfer.id);
  forgetOldEnded();
}

// The files that were still to come when the transfer ended never will: waiting ones are
// skipped, the ones under way were cut off.
void TransfersService::settleUnfinished(Entry& entry) {
  detach(entry);
  const auto& files = entry.transfer.files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto file = files.at(i);
    if (isFileDone(file.status())) continue;
    auto settled = file.transfer();
    if (settled.status == FileStatus::sending) {
      settled.status = FileStatus::failed;
      settled.error = "Cancelled";
    } else {
      settled.status = FileStatus::skipped;
    }
    setFile(entry, i, settled);
  }
}

bool TransfersService::cancel(const std::string& transferId) {
  auto* entry = find(transferId);
  if (entry == nullptr || entry->transfer.state != TransferState::active) return false;
  if (entry->transfer.direction == TransferDirection::outgoing) {
    if (entry->cancel) entry->cancel();
    return true;
  }
  // The session tells us it closed, which ends the transfer.
  return _cancelReceiving && _cancelReceiving(transferId);
}

// The pointer leads into the map: adding or erasing other entries leaves it valid, erasing its own
// does not.
TransfersService::Entry* TransfersService::find(const std::string& transferId) {
  const auto found = _entries.find(transferId);
  return found == _entries.end() ? nullptr : &found->second;
}

void TransfersService::changed(Entry& entry) {
  entry.changedSinceView = true;
  publishSoon();
}

void TransfersService::forgetOldEnded() {
  if (dropOldEnded()) publishSoon();
}

bool TransfersService::dropOldEnded() {
  std::size_t files = 0;
  for (const auto& [order, id] : _ended) files += filesOf(_entries.at(id)).size();
  bool dropped = false;
  // The oldest first: `_ended` is ordered by when each began.
  while (_ended.size() > 1 && (_ended.size() > kEndedTransfersKept || files > kEndedFilesKept)) {
    auto oldest = _ended.begin();
    const auto found = _entries.find(oldest->second);
    files -= filesOf(found->second).size();
    _entries.erase(found);
    _removedSinceView.push_back(std::move(oldest->second));
    _ended.erase(oldest);
    dropped = true;
  }
  return dropped;
}

void TransfersService::publishSoon(SteadyClock::duration delay) {
  // With the last view at 0 ms, a change at 30 ms is due at 100 ms, and one at 250 ms at once. A
  // pending earlier time stands, while a change pulls a one-second refresh forward.
  const auto due = std::max(_lastPublish + kTransfersPublishInterval, SteadyClock::now() + delay);
  if (_publishPending && due >= _publishDue) return;
  _publishPending = true;
  _publishDue = due;
  // Re-arming ends the wait before, whose handler then sees operation_aborted.
  _publishTimer.expires_at(due);
  _publishTimer.async_wait(_lifetime.guarded([this](boost::system::error_code ec) {
    if (!ec) publish();
  }));
}

void TransfersService::publish() {
  _publishPending = false;
  _lastPublish = SteadyClock::now();
  takeEndedUnseen();
  const auto now = _clock.steadyNow();
  const auto removed = std::exchange(_removedSinceView, {});
  std::vector<Changed> changed;
  changed.reserve(_entries.size());
  for (auto& [id, entry] : _entries) {
    auto& transfer = entry.transfer;
    const bool active = transfer.state == TransferState::active;
    transfer.bytesPerSecond = active ? entry.speed.bytesPerSecond(now) : std::nullopt;
    transfer.timeLeft = active && transfer.totalBytes >= transfer.doneBytes
                            ? entry.speed.timeFor(transfer.totalBytes - transfer.doneBytes, now)
                            : std::nullopt;
    auto files = std::exchange(entry.changedFiles, {});
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    // While something moves, its speed and time left change even when no byte comes.
    changed.push_back(Changed{&entry, std::exchange(entry.changedSinceView, false) || active,
                              std::exchange(entry.filesAnew, false), std::move(files)});
  }
  for (auto& follower : _followers) follower.listener(changesFor(follower, removed, changed));
  const bool anyActive = std::any_of(_entries.begin(), _entries.end(), [](const auto& entry) {
    return entry.second.transfer.state == TransferState::active;
  });
  if (anyActive) publishSoon(kRefreshInterval);
}

TransfersChanges TransfersService::changesFor(Follower& follower,
                                              const std::vector<std::string>& removed,
                                              const std::vector<Changed>& changed) {
  TransfersChanges changes;
  // One the follower never heard of is not told gone either.
  for (const auto& id : removed) {
    if (follower.told.erase(id) > 0) changes.removed(id);
  }
  for (const auto& [entry, any, filesAnew, positions] : changed) {
    const auto& id = entry->transfer.id;
    const bool isNew = follower.told.insert(id).second;
    if (!isNew && !any) continue;
    const bool whole = isNew || filesAnew;
    // The values of the transfer without its files, then a table of the files to tell.
    TransferUpdate update{.transfer = entry->transfer, .order = entry->order, .filesAnew = whole};
    const auto& files = filesOf(*entry);
    update.transfer.files = whole ? FileTable::copyOf(files) : FileTable::copyOf(files, positions);
    if (isNew) {
      changes.added(id, std::move(update));
    } else {
      changes.changed(id, std::move(update));
    }
  }
  return changes;
}

}  // namespace skiffline
