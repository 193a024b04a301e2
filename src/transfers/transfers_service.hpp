#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "model/receive_session_state.hpp"
#include "model/transfer.hpp"
#include "receive/receive_controller.hpp"
#include "server/server_utils.hpp"
#include "transfers/speed_meter.hpp"
#include "util/clock.hpp"

namespace skiffline {

// The screen is told at most this often; what changes in between waits for the next time.
inline constexpr std::chrono::milliseconds kTransfersPublishInterval{100};
// Ended transfers kept for the screen, newest first; older ones are forgotten.
inline constexpr std::size_t kEndedTransfersKept = 20;

// What is being received and sent: the incoming session as the server state and the upload
// progress tell it, and the outgoing transfers their senders report. Publishes the whole list
// (active first, then ended ones, newest first) to its followers at most every
// kTransfersPublishInterval, on the core loop; copies are cheap (see Transfer). Core thread only.
class TransfersService {
 public:
  using Listener = std::function<void(const std::vector<Transfer>&)>;
  using Cancel = std::function<void()>;

  TransfersService(boost::asio::any_io_executor executor, Clock& clock, ServerUtils& server,
                   ReceiveController& receive);
  TransfersService(const TransfersService&) = delete;
  TransfersService& operator=(const TransfersService&) = delete;
  ~TransfersService();

  // Followers hear the list after each change, at most every kTransfersPublishInterval.
  void onChanged(Listener listener);

  // An outgoing transfer: its sender reports it whole whenever a file or the whole changes
  // state (`put`), its bytes as they go (`progress`), and says how it is cancelled.
  void putOutgoing(Transfer transfer, Cancel cancel = {});
  void progress(const std::string& transferId, const std::string& fileId, std::uint64_t bytes);

  // Cancels an active transfer from this side; false when there is none under that id.
  bool cancel(const std::string& transferId);

 private:
  struct Entry {
    Transfer transfer;
    SpeedMeter speed;
    std::uint64_t moved = 0;  // every byte that came or went, for the speed
    Cancel cancel;
    // For an incoming one: the session's files as last seen, to find what changed.
    OrderedMap<ReceivingFile> seenFiles;
    std::uint64_t order = 0;  // when it began, for "newest first"
  };

  void followSession(const std::optional<ServerState>& state);
  void openIncoming(const ReceiveSessionState& session);
  void updateIncoming(Entry& entry, const ReceiveSessionState& session);
  void endIncomingExcept(const std::string& currentId);
  void setFileBytes(Entry& entry, const std::string& fileId, std::uint64_t bytes);
  Entry* find(const std::string& transferId);
  void changed(Entry& entry);
  void forgetOldEnded();
  void publishSoon(std::chrono::steady_clock::duration delay = {});
  void publish();

  boost::asio::any_io_executor _executor;
  Clock& _clock;
  ReceiveController& _receive;
  std::map<std::string, Entry> _entries;
  std::vector<Listener> _listeners;
  std::uint64_t _began = 0;
  boost::asio::steady_timer _publishTimer;
  bool _publishPending = false;
  std::chrono::steady_clock::time_point _publishDue{};
  std::chrono::steady_clock::time_point _lastPublish{};
  std::shared_ptr<int> _lifetime = std::make_shared<int>(0);
};

// The state of a whole transfer from the state of its files, once none is under way.
TransferState endStateOf(const OrderedMap<TransferFile>& files);

}  // namespace skiffline
