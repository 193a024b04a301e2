#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "cli/line_output.hpp"
#include "cli/terminal_streams.hpp"
#include "cli/transfer_summary.hpp"
#include "model/state/transfer.hpp"
#include "transfers/speed_meter.hpp"

namespace skiffline {

// Where a terminal command tells a transfer, as scp and rsync do: what was sent or saved is a
// result, on standard output (a line per file, or a JSON record per file); how it goes is
// status, on standard error (the live line).
struct ProgressStreams {
  std::ostream& results;
  std::ostream& status;
  // One line for the whole transfer, drawn over itself on `status` (a terminal).
  bool live = false;
  // A line per file on `results`: asked for with -v, or `results` is no terminal.
  bool eachFile = true;
  // Results as JSON records, one a line, instead of words.
  bool json = false;
  // The width of the terminal the live line is drawn on; it never wraps.
  std::size_t columns = 80;
  // Lines on `results` elsewhere than on a terminal go out together (LineOutput), by a timer
  // on this loop, whose thread must be the one that calls apply. None: each line at once.
  std::optional<boost::asio::any_io_executor> loop{};
};

// The streams of a terminal command that was asked for `verbose` lines or `json` records: the
// live line when standard error is a terminal (and no log lines share it), a line or a record
// per file when asked for or when standard output is no terminal, whose lines then go out
// together by a timer on `loop`.
ProgressStreams progressStreamsFor(std::ostream& out, std::ostream& err,
                                   const cli::TerminalStreams& streams, bool verbose, bool json,
                                   const boost::asio::any_io_executor& loop);

// How `skiffline send` and `skiffline receive` tell a transfer: the live line (files done of
// all, bytes, speed, time left and the file under way), the lines or records per file, and the
// last line, with the time and the average speed (TransferSummary).
class SendProgress {
 public:
  SendProgress(const ProgressStreams& streams, TransferDirection direction);

  // What the sender or the session tells: the transfer began or changed, a file moved on.
  void apply(const TransferEvent& event);
  // The last line (or record): how many files went, how much, in how long.
  void summary(const Transfer& transfer);
  // Takes the live line off the screen for a line of someone else's; the next redraw puts it
  // back.
  void clearLine();

 private:
  using SteadyClock = std::chrono::steady_clock;

  struct UnderWay {
    std::string name;
    std::uint64_t bytes = 0;
  };

  void transferChanged(const Transfer& transfer);
  void fileChanged(const std::string& fileId, const TransferFile& file);
  void fileDone(const std::string& fileId, const TransferFile& file);
  void draw(bool now);
  std::string liveLine(SteadyClock::time_point now) const;

  ProgressStreams _streams;
  TransferDirection _direction;
  cli::LineOutput _lines;
  TransferSummary _summary;
  std::map<std::string, UnderWay, std::less<>> _underWay;  // a few at a time
  std::string _current;                                    // the file the live line names
  std::size_t _files = 0;
  std::uint64_t _bytes = 0;
  std::uint64_t _movedBytes = 0;  // of every file, finished or under way
  SpeedMeter _speed;
  std::optional<SteadyClock::time_point> _drawnAt;
  bool _begun = false;  // a file began to move
  bool _lineShown = false;
  std::string _shownMessage;
};

}  // namespace skiffline
