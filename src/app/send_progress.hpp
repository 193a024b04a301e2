#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "model/transfer.hpp"
#include "transfers/speed_meter.hpp"

namespace skiffline {

// How `skiffline send` tells its progress: on a terminal one line per file, redrawn as it
// goes (a bar, the bytes, the speed, the time left) and kept once the file is done; elsewhere
// (a pipe, a log) plain lines, one when a file begins and one when it ends. Of several files
// under way at once, the bar follows one until it is done.
class SendProgress {
 public:
  SendProgress(std::ostream& out, bool terminal) : _out(out), _terminal(terminal) {}

  // A file changed state.
  void fileChanged(const std::string& fileId, const TransferFile& file);
  // A file moved on.
  void moved(const std::string& fileId, std::uint64_t bytes);
  // The last line: how many files went.
  void summary(const Transfer& transfer);

 private:
  struct Shown {
    std::string name;
    std::int64_t size = 0;
    std::uint64_t bytes = 0;
    SpeedMeter speed;
  };

  void drawBar(const Shown& shown, std::uint64_t bytes);

  std::ostream& _out;
  bool _terminal;
  std::map<std::string, Shown> _files;  // under way
  std::string _barFile;                 // the one a terminal's bar shows, of those under way
  bool _barOpen = false;                // a bar line is on the screen, not ended yet
};

}  // namespace skiffline
