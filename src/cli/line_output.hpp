#pragma once

#include <chrono>
#include <optional>
#include <ostream>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace skiffline::cli {

// How long a line written to a file or a pipe may wait for the ones after it.
inline constexpr std::chrono::milliseconds kLineBatchDelay{100};

// Lines of a terminal command as they end. On a terminal each is written as it ends; into a
// file or a pipe (a log, a script) the lines of a moment are written together, within
// kLineBatchDelay of the first, by a timer on the loop whose thread writes them: a send or a
// share of 10,000 small files otherwise pays a write to its output for every line.
class LineOutput {
 public:
  // No loop: every line is written as it ends.
  explicit LineOutput(std::ostream& out) : _out(out) {}
  LineOutput(std::ostream& out, bool terminal, const boost::asio::any_io_executor& loop);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  std::ostream& stream() { return _out; }
  // Ends the line written to stream(): out now, or with the others of its moment.
  void endLine();
  // The caller flushes the stream next (a last line, a question): what waits goes with it, not
  // by the timer.
  void stopWaiting();

 private:
  std::ostream& _out;
  std::optional<boost::asio::steady_timer> _timer;
  bool _armed = false;
};

}  // namespace skiffline::cli
