#include "cli/send_progress.hpp"

#include <algorithm>
#include <chrono>

#include "transfers/transfer_text.hpp"
#include "util/log_safe.hpp"

namespace skiffline {
namespace {

constexpr int kBarWidth = 24;
// A saved file's path is shown whole: the folder is ours and the names at most a few hundred
// characters each.
constexpr std::size_t kMaxPathCharacters = 4096;
// Back to the start of the line, and the rest of the old line cleared.
constexpr const char* kRedraw = "\r\033[K";

std::string bar(std::uint64_t bytes, std::int64_t size) {
  const double done =
      size > 0 ? std::min(1.0, static_cast<double>(bytes) / static_cast<double>(size)) : 1.0;
  const int filled = static_cast<int>(done * kBarWidth);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
}

std::string sizeOf(std::int64_t size) {
  return transfer_text::bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
}

}  // namespace

void SendProgress::apply(const TransferEvent& event) {
  const auto* changed = std::get_if<TransferFileChanged>(&event);
  if (changed == nullptr) return;  // the whole: the summary tells how it ended
  const auto& file = changed->file;
  auto& shown = _files[changed->fileId];
  if (shown.name.empty()) {
    // File names are ours, but may hold anything a file name can: never raw to a terminal.
    shown.name = logSafe(file.name);
    shown.size = file.size;
  }
  if (file.status != shown.status) fileChanged(changed->fileId, file);
  if (file.bytes != shown.bytes) moved(shown, file.bytes);
}

void SendProgress::fileChanged(const std::string& fileId, const TransferFile& file) {
  auto& shown = _files[fileId];
  shown.status = file.status;
  if (file.status == FileStatus::sending) {
    if (_terminal) {
      drawBar(shown, 0);
    } else {
      _out << transfer_text::fileState(FileStatus::sending, _direction) << " " << shown.name
           << " (" << sizeOf(shown.size) << ")" << std::endl;
    }
    return;
  }
  std::string line;
  if (file.status == FileStatus::finished && _direction == TransferDirection::outgoing)
    line = "Sent " + shown.name + " (" + sizeOf(shown.size) + ")";
  // Where it was saved, which is what its receiver looks for next; our own path, but made
  // of the sender's names.
  if (file.status == FileStatus::finished && _direction == TransferDirection::incoming)
    line = "Saved " + logSafe(file.path, kMaxPathCharacters) + " (" + sizeOf(shown.size) + ")";
  if (file.status == FileStatus::failed) line = "Failed " + shown.name + ": " + logSafe(file.error);
  if (file.status == FileStatus::skipped) line = "Skipped " + shown.name;
  if (line.empty()) return;
  if (_terminal && _barOpen) _out << kRedraw;
  _barOpen = false;
  _out << line << std::endl;
}

void SendProgress::moved(Shown& shown, std::uint64_t bytes) {
  shown.bytes = bytes;
  shown.speed.note(std::chrono::steady_clock::now(), bytes);
  if (_terminal && shown.status == FileStatus::sending) drawBar(shown, bytes);
}

void SendProgress::drawBar(const Shown& shown, std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  _out << kRedraw << shown.name << " " << bar(bytes, shown.size) << " "
       << transfer_text::bytes(bytes) << " of " << sizeOf(shown.size) << "  "
       << transfer_text::speed(shown.speed.bytesPerSecond(now));
  const auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(shown.size, 0));
  if (const auto time = shown.speed.timeFor(left > bytes ? left - bytes : 0, now))
    _out << "  " << transfer_text::duration(*time) << " left";
  _out << std::flush;
  _barOpen = true;
}

void SendProgress::summary(const Transfer& transfer) {
  std::size_t sent = 0;
  for (const auto& [id, file] : transfer.files) {
    if (file.status == FileStatus::finished) ++sent;
  }
  if (_terminal && _barOpen) _out << kRedraw;
  _out << (transfer.state == TransferState::cancelled ? "Cancelled: " : "") << sent << " of "
       << transfer.files.size()
       << (_direction == TransferDirection::outgoing ? " files sent to " : " files received from ")
       << logSafe(transfer.peerAlias) << std::endl;
}

}  // namespace skiffline
