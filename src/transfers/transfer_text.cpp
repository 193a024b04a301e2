#include "transfers/transfer_text.hpp"

#include <array>
#include <cstdio>

#include "util/utf8.hpp"

namespace skiffline::transfer_text {
namespace {

std::string oneDecimal(double value, const char* unit) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f %s", value, unit);
  return text.data();
}

// Only 1 takes the singular, so 0 gives "0 files".
std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A message cut after `characters`, with "…" where it was cut.
std::string cutText(const std::string& text, std::size_t characters) {
  auto cut = truncateUtf8(text, characters);
  // The limit counts characters but this compares bytes: a shorter result means something was cut,
  // and the ellipsis comes on top of the limit.
  if (cut.size() < text.size()) cut += "\u2026";
  return cut;
}

}  // namespace

std::string shownText(const std::string& text) {
  return cutText(text, kShownTextCharacters);
}

std::string offerText(const std::string& alias, std::size_t files, std::uint64_t size) {
  return alias + " wants to send " + plural(files, "file", "files") + " (" + bytes(size) + ")";
}

// Decimal units, 1000 to the step. 999949 prints as 999.9 kB, while 999950 reaches 999.95 and
// becomes 1.0 MB. PB is the last unit, so the largest count prints as 18446.7 PB.
std::string bytes(std::uint64_t count) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  if (count < 1000) return std::to_string(count) + " B";
  double value = static_cast<double>(count) / 1000;
  std::size_t unit = 0;
  // 999.95 kB would print as 1000.0 kB: move on to the next unit before that.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  return oneDecimal(value, kUnits[unit]);
}

std::string speed(std::optional<double> bytesPerSecond) {
  if (!bytesPerSecond) return kUnknownSpeed;
  // Negative speeds become 0 before the cast, since an unsigned type cannot hold them; the
  // fraction is dropped, so 999.9 gives "999 B/s".
  return bytes(static_cast<std::uint64_t>(*bytesPerSecond < 0 ? 0 : *bytesPerSecond)) + "/s";
}

// Shows at most two units and drops the rest: 3725 s gives "1 h 2 min", 125 s gives "2 min 5 s".
// Negative times count as 0.
std::string duration(std::chrono::seconds left) {
  const auto total = left.count() < 0 ? 0 : left.count();
  const auto hours = total / 3600;
  const auto minutes = (total % 3600) / 60;
  const auto seconds = total % 60;
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
  return std::to_string(seconds) + " s";
}

std::string state(TransferState state, TransferDirection direction) {
  switch (state) {
    case TransferState::active:
      return direction == TransferDirection::incoming ? "Receiving" : "Sending";
    case TransferState::done:
      return "Done";
    case TransferState::doneWithErrors:
      return "Done with errors";
    case TransferState::cancelled:
      return "Cancelled";
    case TransferState::failed:
      return "Failed";
  }
  return "";
}

std::string fileState(FileStatus status, TransferDirection direction) {
  switch (status) {
    case FileStatus::queue:
      return "Waiting";
    case FileStatus::sending:
      return direction == TransferDirection::incoming ? "Receiving" : "Sending";
    case FileStatus::finished:
      return "Done";
    case FileStatus::failed:
      return "Failed";
    case FileStatus::skipped:
      return "Skipped";
  }
  return "";
}

std::optional<std::string> endNotice(const Transfer& transfer) {
  if (transfer.direction != TransferDirection::incoming) return std::nullopt;
  if (transfer.state != TransferState::done && transfer.state != TransferState::doneWithErrors)
    return std::nullopt;
  std::size_t failed = 0;
  std::size_t finished = 0;
  std::size_t skipped = 0;
  for (const auto file : transfer.files) {
    if (file.status() == FileStatus::failed) ++failed;
    if (file.status() == FileStatus::finished) ++finished;
    if (file.status() == FileStatus::skipped) ++skipped;
  }
  // Files this device did not accept are not the sender's failure, but they did not arrive:
  // "sent 0 files" alone would leave the user wondering.
  const auto notAccepted =
      skipped == 0 ? std::string() : " (" + std::to_string(skipped) + " skipped)";
  const auto total = transfer.files.size();
  if (transfer.text && failed == 0)
    return transfer.peerAlias + ": " + cutText(*transfer.text, kNoticeTextCharacters);
  if (failed == 0)
    return transfer.peerAlias + " sent " + plural(finished, "file", "files") + notAccepted;
  return transfer.peerAlias + ": " + std::to_string(failed) + " of " +
         plural(total, "file", "files") + " failed" + notAccepted;
}

}  // namespace skiffline::transfer_text
