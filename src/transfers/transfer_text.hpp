#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "model/file_status.hpp"
#include "model/state/transfer.hpp"

// What the screen says about transfers, in words: plain text, the same on every screen.
namespace skiffline::transfer_text {

// What stands for a speed before there is enough of a transfer to tell one.
inline constexpr const char* kUnknownSpeed = "—";

// 0 B, 999 B, 1.0 kB, 12.3 MB, 4.1 GB: decimal units, one decimal from kB on.
std::string bytes(std::uint64_t count);
// "12.3 MB/s"; "—" while the speed is not known yet.
std::string speed(std::optional<double> bytesPerSecond);
// "45 s", "3 min 20 s", "2 h 5 min".
std::string duration(std::chrono::seconds left);

// "Receiving", "Sending", "Done", "Done with errors", "Cancelled", "Failed".
std::string state(TransferState state, TransferDirection direction);
// "Waiting", "Receiving", "Sending", "Done", "Failed", "Skipped".
std::string fileState(FileStatus status, TransferDirection direction);

// What the desktop is told when an incoming transfer ended: "<alias> sent 3 files", or
// "<alias>: 1 of 3 files failed", either followed by " (2 skipped)" when files were not
// accepted; none while it is under way or when it was cancelled.
std::optional<std::string> endNotice(const Transfer& transfer);

}  // namespace skiffline::transfer_text
