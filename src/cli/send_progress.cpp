#include "cli/send_progress.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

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

SendProgress::SendProgress(std::ostream& out, bool terminal,
                           const boost::asio::any_io_executor& loop)
    : _lines(out, terminal, loop),
      _out(out),
      _terminal(terminal),
      _direction(TransferDirection::outgoing) {}

// Only the files under way are held: a send of many files holds a few at a time.
void SendProgress::apply(const TransferEvent& event) {
  if (const auto* whole = std::get_if<TransferChanged>(&event)) {
    // While active, its message is the wait for the receiver's user; how it ended is the
    // summary's.
    const auto& transfer = whole->transfer;
    if (transfer.state == TransferState::active && !transfer.message.empty() &&
        transfer.message != _shownMessage)
      _out << logSafe(transfer.message) << std::endl;
    _shownMessage = transfer.message;
    return;
  }
  const auto* changed = std::get_if<TransferFileChanged>(&event);
  if (changed == nullptr) return;
  const auto& file = changed->file;
  const auto shown = _files.find(changed->fileId);
  if (file.status == FileStatus::sending && shown != _files.end()) {
    if (file.bytes != shown->second.bytes) moved(changed->fileId, shown->second, file.bytes);
  } else {
    fileChanged(changed->fileId, file);
  }
}

void SendProgress::fileChanged(const std::string& fileId, const TransferFile& file) {
  if (file.status == FileStatus::sending) {
    // File names are ours, but may hold anything a file name can: never raw to a terminal.
    auto& shown = _files[fileId];
    shown = Shown{.name = logSafe(file.name), .size = file.size, .bytes = 0, .speed = {}};
    if (!_terminal) {
      _out << transfer_text::fileState(FileStatus::sending, _direction) << " " << shown.name << " ("
           << sizeOf(shown.size) << ")";
      _lines.endLine();
    } else if (_barFile.empty()) {
      _barFile = fileId;
      drawBar(shown, 0);
    }
    return;
  }
  if (!isFileDone(file.status)) return;
  const auto shown = _files.find(fileId);
  const auto name = shown != _files.end() ? shown->second.name : logSafe(file.name);
  if (shown != _files.end()) _files.erase(shown);
  std::string line;
  if (file.status == FileStatus::finished && _direction == TransferDirection::outgoing)
    line = "Sent " + name + " (" + sizeOf(file.size) + ")";
  // Where it was saved, which is what its receiver looks for next; our own path, but made
  // of the sender's names.
  if (file.status == FileStatus::finished && _direction == TransferDirection::incoming)
    line = "Saved " + logSafe(file.path, kMaxPathCharacters) + " (" + sizeOf(file.size) + ")";
  if (file.status == FileStatus::failed) line = "Failed " + name + ": " + logSafe(file.error);
  if (file.status == FileStatus::skipped) line = "Skipped " + name;
  if (line.empty()) return;
  if (_terminal && _barOpen) _out << kRedraw;
  _barOpen = false;
  _out << line;
  _lines.endLine();
  // The bar comes back under the line, moved on to another file under way if its own is done.
  if (fileId == _barFile) _barFile = _files.empty() ? std::string() : _files.begin()->first;
  if (_terminal && !_barFile.empty()) {
    const auto& shownNow = _files.at(_barFile);
    drawBar(shownNow, shownNow.bytes);
  }
}

void SendProgress::moved(const std::string& fileId, Shown& shown, std::uint64_t bytes) {
  shown.bytes = bytes;
  shown.speed.note(std::chrono::steady_clock::now(), bytes);
  if (_terminal && fileId == _barFile) drawBar(shown, bytes);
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
  for (const auto file : transfer.files) {
    if (file.status() == FileStatus::finished) ++sent;
  }
  _lines.stopWaiting();
  if (_terminal && _barOpen) _out << kRedraw;
  _out << (transfer.state == TransferState::cancelled ? "Cancelled: " : "") << sent << " of "
       << transfer.files.size()
       << (_direction == TransferDirection::outgoing ? " files sent to " : " files received from ")
       << logSafe(transfer.peerAlias) << std::endl;
}

}  // namespace skiffline
