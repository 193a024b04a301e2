#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/state/transfer.hpp"

namespace skiffline {

// How many of the files that did not go the last line names; the rest are counted.
inline constexpr std::size_t kNamedFailures = 5;

// What a terminal command says when a transfer ended, gathered as its files end: the last line
// ("2 of 2 files (300.0 kB) sent to Kitchen PC in 0.4 s, 750 kB/s", and which files did not go,
// and why) and the JSON records of `--json`, one per file and one at the end.
class TransferSummary {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit TransferSummary(TransferDirection direction) : _direction(direction) {}

  // The first file began to move: the time is counted from here.
  void started(SteadyClock::time_point at);
  // A file is done (finished, failed or skipped).
  void fileDone(const TransferFile& file);

  // How many files are done, whichever way they ended.
  std::size_t ended() const { return _done + _failed + _skipped; }

  // The file's record: {"event":"file","status":"sent"|"saved"|"failed"|"skipped","name",
  // "size", "path" (saved), "error" (failed)}.
  std::string fileRecord(const TransferFile& file) const;
  // The last line, in words.
  std::string line(const Transfer& transfer, SteadyClock::time_point now) const;
  // The last record: {"event":"end", "direction", "state", "peer", "address", "files",
  // "done", "failed", "skipped", "bytes", "milliseconds", "message"}.
  std::string endRecord(const Transfer& transfer, SteadyClock::time_point now) const;

 private:
  struct Failure {
    std::string name;
    std::string why;
  };
  double seconds(SteadyClock::time_point now) const;

  TransferDirection _direction;
  std::optional<SteadyClock::time_point> _started;
  std::size_t _done = 0;
  std::size_t _failed = 0;
  std::size_t _skipped = 0;
  std::vector<Failure> _named;  // the first kNamedFailures of those that did not go
};

// "0.4 s", "12.5 s", "3 min 20 s": how long a whole transfer took.
std::string elapsedText(double seconds);
// What to try after a send that never began for `message`'s reason; empty when there is
// nothing to say beyond the reason.
std::string whatToTry(std::string_view message);
// The reason a file or a transfer failed in words: what a library adds to its message (the
// category, the code and where in its sources it was raised) is left out.
std::string inWords(std::string_view error);

}  // namespace skiffline
