#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "model/state/transfer.hpp"
#include "receive/offer_reading.hpp"
#include "receive/receive_session.hpp"
#include "receive/receive_events.hpp"
#include "transfers/speed_meter.hpp"
#include "transfers/transfer_changes.hpp"
#include "util/clock.hpp"
#include "util/lifetime.hpp"

namespace skiffline {

// The screen is told at most this often; what changes in between waits for the next time.
inline constexpr std::chrono::milliseconds kTransfersPublishInterval{100};
// Ended transfers kept for the screen, newest first; older ones are forgotten.
inline constexpr std::size_t kEndedTransfersKept = 20;
// ...and fewer when they hold more files than a session may bring (but for the newest, whatever
// it holds): a peer that sends session after session of 100,000 files makes us keep one.
inline constexpr std::size_t kEndedFilesKept = kMaxFilesPerSession;

// What is being received and sent: the incoming session as the receive side tells it, and the
// outgoing transfers as their senders tell them. It applies their events to its own record of
// each transfer (an open incoming session's files it reads where the session keeps them),
// noting what changed, and tells its followers what changed, by transfer and file id, at most
// every kTransfersPublishInterval, on the core loop. The values of what changed are read at that
// time, so a file that changed a thousand times in between is told once. Core thread only.
class TransfersService {
 public:
  // Each follower is handed changes of its own, to keep or to move to another thread.
  using Listener = std::function<void(TransfersChanges)>;
  using Cancel = std::function<void()>;

  // How this device's user cancels the incoming session `sessionId`: false when it is not the
  // one receiving now.
  using CancelReceiving = std::function<bool(const std::string& sessionId)>;

  // Follows the events of `receiving`, the incoming session's owner.
  TransfersService(boost::asio::any_io_executor executor, Clock& clock, ReceiveSession& receiving,
                   CancelReceiving cancelReceiving);
  TransfersService(const TransfersService&) = delete;
  TransfersService& operator=(const TransfersService&) = delete;
  ~TransfersService();

  // The follower hears what changed, at most every kTransfersPublishInterval; the first time,
  // every transfer there is, as added.
  void onChanged(Listener listener);

  // An outgoing transfer as it begins, and how it is cancelled; then what its sender tells. One
  // that has ended already hears nothing more.
  void addOutgoing(Transfer transfer, Cancel cancel = {});
  // A transfer that was over before any view could show it under way (a browser's download of
  // a small file), made by `make` only when a view will show it: of a burst of them, only the
  // newest kEndedTransfersKept ever are, and a browser fetches a thousand small files between
  // two views.
  void addEnded(std::function<Transfer()> make);
  void applyOutgoing(const std::string& transferId, const TransferEvent& event);

  // Cancels an active transfer from this side; false when there is none under that id.
  bool cancel(const std::string& transferId);

 private:
  struct Entry {
    Transfer transfer;
    SpeedMeter speed;
    std::uint64_t moved = 0;  // every byte that came or went, for the speed
    Cancel cancel;
    std::uint64_t order = 0;  // when it began, for "newest first"
    // Since the last view: whether the files were laid out anew, and which ones changed.
    bool filesAnew = false;
    std::vector<std::size_t> changedFiles;  // positions, in no order
    bool changedSinceView = false;
    // The incoming session's own files, while it is open and nothing here has written to them:
    // read in place, on this thread, where a view reads the files it tells. Otherwise the
    // transfer's files are its own.
    const FileTable* live = nullptr;
  };

  void apply(const ReceiveEvent& event);
  void openIncoming(const ReceiveSessionState& session);
  // A transfer that began as `order`, told whole at the next view.
  Entry newEntry(Transfer transfer, Cancel cancel, std::uint64_t order);
  Entry& open(Transfer transfer, Cancel cancel);
  // The file at `position` changed: it had `bytesBefore` and has `bytesNow`.
  void fileMoved(Entry& entry, std::size_t position, std::uint64_t bytesBefore,
                 std::uint64_t bytesNow);
  void setFile(Entry& entry, std::size_t position, const TransferFile& file);
  // The transfer's files become its own copy, to be written here.
  static void detach(Entry& entry);
  // Its files as they are now: the open session's, or its own.
  static const FileTable& filesOf(const Entry& entry) {
    return entry.live != nullptr ? *entry.live : entry.transfer.files;
  }
  void setState(Entry& entry, TransferState state);
  void settleUnfinished(Entry& entry);
  Entry* find(const std::string& transferId);
  void changed(Entry& entry);
  void forgetOldEnded();
  // Forgets the oldest ended transfers beyond kEndedTransfersKept and kEndedFilesKept; true when
  // there were some.
  bool dropOldEnded();
  // The ended transfers no view has shown yet join the others, the newest kept.
  void takeEndedUnseen();
  void publishSoon(std::chrono::steady_clock::duration delay = {});
  void publish();
  // What changed in one transfer since the last view.
  struct Changed {
    const Entry* entry;
    bool changed;  // anything at all
    bool filesAnew;
    std::vector<std::size_t> files;  // the positions of the files that changed
  };
  struct Follower {
    Listener listener;
    std::set<std::string, std::less<>> told;  // the transfers it was told of and not told gone
  };
  // What `follower` is told, the values read now: a transfer it has not heard of whole, one
  // it has as what changed.
  static TransfersChanges changesFor(Follower& follower, const std::vector<std::string>& removed,
                                     const std::vector<Changed>& changed);

  boost::asio::any_io_executor _executor;
  Clock& _clock;
  CancelReceiving _cancelReceiving;
  std::map<std::string, Entry> _entries;
  // The ids of the entries that ended, by when they began: the oldest are forgotten first.
  std::map<std::uint64_t, std::string> _ended;
  // Transfers that were added ended, since the last view: at most kEndedTransfersKept, the
  // newest, since no more of them could be shown.
  struct EndedUnseen {
    std::uint64_t order;
    std::function<Transfer()> make;
  };
  std::deque<EndedUnseen> _endedUnseen;
  std::vector<std::string> _removedSinceView;
  std::vector<Follower> _followers;
  std::uint64_t _began = 0;
  boost::asio::steady_timer _publishTimer;
  bool _publishPending = false;
  std::chrono::steady_clock::time_point _publishDue{};
  std::chrono::steady_clock::time_point _lastPublish{};
  Lifetime _lifetime;
};

}  // namespace skiffline
