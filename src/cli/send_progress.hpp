#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "cli/line_output.hpp"
#include "model/state/transfer.hpp"
#include "transfers/speed_meter.hpp"

namespace skiffline {

// How `skiffline send` tells its progress: on a terminal one line per file, redrawn as it
// goes (a bar, the bytes, the speed, the time left) and kept once the file is done; elsewhere
// (a pipe, a log) plain lines, one when a file begins and one when it ends. `skiffline receive`
// shows what arrives the same way, with the path each file was saved at.
class SendProgress {
 public:
  SendProgress(std::ostream& out, bool terminal,
               TransferDirection direction = TransferDirection::outgoing)
      : _lines(out), _out(out), _terminal(terminal), _direction(direction) {}
  // Elsewhere than on a terminal, the plain lines go out together (LineOutput), by a timer on
  // `loop`, whose thread must be the one that calls apply.
  SendProgress(std::ostream& out, bool terminal, const boost::asio::any_io_executor& loop);

  // What the sender tells: a file moved on or changed state.
  void apply(const TransferEvent& event);
  // The last line: how many files went.
  void summary(const Transfer& transfer);

 private:
  struct Shown {
    std::string name;
    std::int64_t size = 0;
    std::uint64_t bytes = 0;
    SpeedMeter speed;
  };

  void fileChanged(const std::string& fileId, const TransferFile& file);
  void moved(const std::string& fileId, Shown& shown, std::uint64_t bytes);
  void drawBar(const Shown& shown, std::uint64_t bytes);
  cli::LineOutput _lines;
  std::ostream& _out;
  bool _terminal;
  TransferDirection _direction;
  std::map<std::string, Shown> _files;  // under way
  std::string _barFile;                 // the one a terminal's bar shows, of those under way
  bool _barOpen = false;                // a bar line is on the screen, not ended yet
  std::string _shownMessage;
};

}  // namespace skiffline
