#include "cli/send_progress.hpp"

#include <algorithm>
#include <utility>

#include "transfers/transfer_text.hpp"
#include "util/log_safe.hpp"

namespace skiffline {
namespace {

// The live line is drawn again at most this often: a transfer tells every chunk that moves.
constexpr std::chrono::milliseconds kRedrawInterval{100};
// A saved file's path is shown whole: the folder is ours and the names at most a few hundred
// characters each.
constexpr std::size_t kMaxPathCharacters = 4096;
// Back to the start of the line, and the rest of the old line cleared.
constexpr const char* kRedraw = "\r\033[K";
constexpr const char* kEllipsis = "\u2026";

std::string sizeOf(std::int64_t size) {
  return transfer_text::bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
}

// Characters on the screen: the bytes that begin one in UTF-8 (logSafe left no controls).
std::size_t widthOf(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The end of `name` (where a path names its file) in at most `width` characters.
std::string lastOf(const std::string& name, std::size_t width) {
  if (widthOf(name) <= width) return name;
  if (width <= 1) return {};
  std::size_t start = name.size();
  for (std::size_t kept = 0; start > 0 && kept < width - 1;) {
    --start;
    if ((name[start] & 0xC0) != 0x80) ++kept;
  }
  return kEllipsis + name.substr(start);
}

}  // namespace

ProgressStreams progressStreamsFor(std::ostream& out, std::ostream& err,
                                   const cli::TerminalStreams& streams, bool verbose, bool json,
                                   const boost::asio::any_io_executor& loop) {
  ProgressStreams progress{.results = out,
                           .status = err,
                           .live = streams.errIsTerminal && !verbose,
                           .eachFile = verbose || !streams.outIsTerminal,
                           .json = json,
                           .columns = streams.errColumns};
  if (!streams.outIsTerminal) progress.loop = loop;
  return progress;
}

SendProgress::SendProgress(const ProgressStreams& streams, TransferDirection direction)
    : _streams(streams),
      _direction(direction),
      _lines(streams.loop ? cli::LineOutput(streams.results, false, *streams.loop)
                          : cli::LineOutput(streams.results)),
      _summary(direction) {}

void SendProgress::apply(const TransferEvent& event) {
  if (const auto* whole = std::get_if<TransferChanged>(&event))
    return transferChanged(whole->transfer);
  const auto& changed = std::get<TransferFileChanged>(event);
  fileChanged(changed.fileId, changed.file);
}

void SendProgress::transferChanged(const Transfer& transfer) {
  _files = transfer.files.size();
  _bytes = transfer.totalBytes;
  // While active, its message is the wait for the receiver's user; how it ended is the
  // summary's.
  if (transfer.state == TransferState::active && !transfer.message.empty() &&
      transfer.message != _shownMessage) {
    clearLine();
    _streams.status << logSafe(transfer.message) << std::endl;
  }
  _shownMessage = transfer.message;
}

void SendProgress::fileChanged(const std::string& fileId, const TransferFile& file) {
  if (isFileDone(file.status)) return fileDone(fileId, file);
  if (file.status != FileStatus::sending) return;
  const auto now = SteadyClock::now();
  auto shown = _underWay.find(fileId);
  if (shown == _underWay.end()) {
    _summary.started(now);
    _begun = true;
    // File names are ours or a peer's, and may hold anything a file name can: never raw to a
    // terminal.
    shown = _underWay.emplace(fileId, UnderWay{.name = logSafe(file.name)}).first;
    _current = fileId;
  }
  _movedBytes += file.bytes - std::min(file.bytes, shown->second.bytes);
  shown->second.bytes = file.bytes;
  _speed.note(now, _movedBytes);
  draw(false);
}

void SendProgress::fileDone(const std::string& fileId, const TransferFile& file) {
  const auto shown = _underWay.find(fileId);
  const auto moved = shown != _underWay.end() ? shown->second.bytes : 0;
  if (shown != _underWay.end()) _underWay.erase(shown);
  // A file that went counts whole, even one whose last bytes were not told apart.
  if (file.status == FileStatus::finished) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
    _movedBytes += size - std::min(size, moved);
  }
  _summary.fileDone(file);
  if (_current == fileId) _current = _underWay.empty() ? std::string() : _underWay.begin()->first;
  const auto name = logSafe(file.name);
  if (file.status == FileStatus::failed) {
    // An error, whatever else is asked for: on the status stream, in words.
    clearLine();
    _streams.status << "Failed " << name << ": " << inWords(logSafe(file.error)) << std::endl;
  }
  std::string line;
  if (_streams.json) {
    line = _summary.fileRecord(file);
  } else if (_streams.eachFile) {
    if (file.status == FileStatus::finished && _direction == TransferDirection::outgoing)
      line = "Sent " + name + " (" + sizeOf(file.size) + ")";
    // Where it was saved, which is what its receiver looks for next; our own path, but made
    // of the sender's names.
    if (file.status == FileStatus::finished && _direction == TransferDirection::incoming)
      line = "Saved " + logSafe(file.path, kMaxPathCharacters) + " (" + sizeOf(file.size) + ")";
    if (file.status == FileStatus::skipped) line = "Skipped " + name;
  }
  if (!line.empty()) {
    clearLine();
    _lines.stream() << line;
    _lines.endLine();
  }
  _speed.note(SteadyClock::now(), _movedBytes);
  draw(false);
}

void SendProgress::draw(bool now) {
  // Not before a file moves: a send that never began (unreachable, declined) has no progress.
  if (!_streams.live || !_begun) return;
  const auto at = SteadyClock::now();
  if (!now && _lineShown && _drawnAt && at - *_drawnAt < kRedrawInterval) return;
  _drawnAt = at;
  _streams.status << kRedraw << liveLine(at) << std::flush;
  _lineShown = true;
}

std::string SendProgress::liveLine(SteadyClock::time_point now) const {
  std::string line = std::to_string(_summary.ended()) + " of " + std::to_string(_files) +
                     " files  " +
                     transfer_text::bytes(_movedBytes) + " of " + transfer_text::bytes(_bytes) +
                     "  " + transfer_text::speed(_speed.bytesPerSecond(now));
  if (const auto left = _speed.timeFor(_bytes - std::min(_bytes, _movedBytes), now))
    line += "  " + transfer_text::duration(*left) + " left";
  const auto under = _underWay.find(_current);
  if (under == _underWay.end()) return line;
  const auto room = _streams.columns > widthOf(line) + 3 ? _streams.columns - widthOf(line) - 3 : 0;
  const auto name = lastOf(under->second.name, room);
  return name.empty() ? line : line + "  " + name;
}

void SendProgress::clearLine() {
  if (!_lineShown) return;
  _streams.status << kRedraw << std::flush;
  _lineShown = false;
}

void SendProgress::summary(const Transfer& transfer) {
  _lines.stopWaiting();
  clearLine();
  const auto now = SteadyClock::now();
  _lines.stream() << (_streams.json ? _summary.endRecord(transfer, now)
                                    : _summary.line(transfer, now))
                  << std::endl;
}

}  // namespace skiffline
