#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/state/receive_session_state.hpp"
#include "receive/receive_events.hpp"
#include "server/state_part.hpp"
#include "util/ordered_map.hpp"

namespace skiffline {

// The one incoming session: its only owner. The receive routes change it through the steps
// below, each of which tells the followers (the transfers, a terminal) what changed, as it
// happens; nobody else changes it. It is changed in place: an upload of a session of 100,000
// files costs what one of ten costs. Core thread only.
class ReceiveSession final : public StatePart<ReceiveSessionState> {
 public:
  using Listener = std::function<void(const ReceiveEvent&)>;

  void onEvent(Listener listener) { _listeners.push_back(std::move(listener)); }

  [[nodiscard]] const std::optional<ReceiveSessionState>& current() const override {
    return _session;
  }
  // The session when it is the one with this id.
  [[nodiscard]] const ReceiveSessionState* find(std::string_view sessionId) const;
  // The state updater's way in: the session becomes `value`, whatever it was. Followers hear
  // the old one closed and the new one opened.
  void replace(std::optional<ReceiveSessionState> value) override;

  // Opens the session (status waiting or sending, as given).
  void open(ReceiveSessionState session);
  // waiting -> sending: each file gets its token and its desired name; files in `skipped`
  // stay so. Gives the number of tokens given.
  std::size_t accept();

  // An upload of `fileId` was accepted: sending, its token gone, the session's start time
  // set by the first one.
  void fileBegins(const std::string& fileId, std::int64_t nowMillis);
  void fileProgress(const std::string& fileId, std::uint64_t bytes);
  // The outcome of an upload: finished with its path, or failed with its error.
  void fileFinished(const std::string& fileId, FileStatus status, std::optional<std::string> path,
                    std::optional<std::string> errorMessage, std::uint64_t bytes);
  // Every file finished, failed or was skipped.
  [[nodiscard]] bool allFilesDone() const { return _session && _openFiles == 0; }
  [[nodiscard]] bool anyFileFailed() const { return _failedFiles > 0; }

  // The session ends (finished, finishedWithErrors or canceledBySender) at `endMillis`.
  void end(SessionStatus status, std::int64_t endMillis);
  // Removes the session.
  void close(CloseReason reason);

 private:
  void tell(const ReceiveEvent& event) const;
  void recount();
  std::optional<std::size_t> positionOf(const std::string& fileId) const;
  void tellFile(const std::string& fileId, std::size_t position, std::uint64_t bytesBefore) const;

  std::optional<ReceiveSessionState> _session;
  // Files not yet finished, failed or skipped, and failed ones: the end of a session is
  // known without a walk over its files.
  std::size_t _openFiles = 0;
  std::size_t _failedFiles = 0;
  std::vector<Listener> _listeners;
};

}  // namespace skiffline
