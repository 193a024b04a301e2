#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "model/state/receive_session_state.hpp"

// What the receive session tells its followers, on the core thread, at the moment it happens.
// References are valid during the call only.
namespace skiffline {

// A peer's offer opened the session (status waiting while the user is asked, else sending).
struct SessionOpened {
  const ReceiveSessionState& session;
};
// The offer was accepted: the session is sending, its files have their tokens (or are skipped).
struct SessionAccepted {
  const ReceiveSessionState& session;
};
// One file moved on: its upload began, made progress, or ended. The row holds it as it is now.
struct FileChanged {
  const std::string& sessionId;
  const std::string& fileId;
  std::size_t position;  // in the session's files
  FileTable::Row file;
  std::uint64_t bytesBefore = 0;  // received before this change
};
// The session ended: finished, finished with errors, or cancelled by its sender. It stays
// until it is closed.
struct SessionEnded {
  const ReceiveSessionState& session;
};

enum class CloseReason {
  ended,      // after it ended, on the next turn
  declined,   // the user declined the offer, or nobody answered
  withdrawn,  // the sender went away while the user was asked
  abandoned,  // its sender went quiet
  cancelled,  // by this device's user
  replaced,   // another value took its place (the state updater)
};
// The session is gone from the state; its files are as they were last.
struct SessionClosed {
  const std::string& sessionId;
  CloseReason reason;
  const FileTable& files;
};

using ReceiveEvent =
    std::variant<SessionOpened, SessionAccepted, FileChanged, SessionEnded, SessionClosed>;

}  // namespace skiffline
