#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "model/file_status.hpp"
#include "model/state/file_table.hpp"
#include "model/state/transfer_file.hpp"

// One transfer, incoming or outgoing, as the screen shows it. Values only: the transfers
// service keeps them and tells the screen their values; the file list is a FileTable, so a copy
// of a transfer of 100,000 files on the same thread shares its files instead of copying them.
namespace skiffline {

enum class TransferDirection { incoming, outgoing };

enum class TransferState {
  active,          // receiving or sending
  done,            // every file arrived
  doneWithErrors,  // it ended, with files that failed or were skipped
  cancelled,       // by either side, or its sender went away
  failed,          // it never began: the receiver was busy, declined, or did not answer
};

struct Transfer {
  std::string id{};  // the session id of an incoming one, our own id for an outgoing one
  TransferDirection direction = TransferDirection::incoming;
  std::string peerAlias{};
  std::string peerAddress{};
  TransferState state = TransferState::active;
  std::string message{};             // why it failed as a whole, or is empty
  // A text message (one text file whose preview is the message): what it says.
  std::optional<std::string> text{};
  FileTable files{};  // by file id, in the order offered
  std::uint64_t totalBytes = 0;
  std::uint64_t doneBytes = 0;
  // Over the last two seconds; none before two seconds of it, and once it ended.
  std::optional<double> bytesPerSecond{};
  std::optional<std::chrono::seconds> timeLeft{};
  // Whether this side can cut it short ("Cancel"); a browser's download cannot be.
  bool cancellable = true;
};

// What changed in a transfer, told by whoever owns it (the sender of an outgoing one) to whoever
// follows it, as it happens. References are valid during the call only.
struct TransferFileChanged {
  const std::string& fileId;
  const TransferFile& file;  // as it is now: status, bytes, error
};
// The transfer as a whole changed: it began, or its state or message changed.
struct TransferChanged {
  const Transfer& transfer;
};
using TransferEvent = std::variant<TransferFileChanged, TransferChanged>;

// Whether a file needs no more work: saved or sent, failed or skipped.
constexpr bool isFileDone(FileStatus status) {
  return status == FileStatus::finished || status == FileStatus::failed ||
         status == FileStatus::skipped;
}

// The state of a whole transfer from the state of its files, once none is under way.
inline TransferState endStateOf(const FileTable& files) {
  for (const auto file : files) {
    if (file.status() != FileStatus::finished) return TransferState::doneWithErrors;
  }
  return TransferState::done;
}

}  // namespace skiffline
