#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace skiffline::cli {

// One terminal written from two threads (the core's progress, the thread that asks questions):
// whoever writes holds the lock, so lines never mix mid-line.
class TerminalOutput {
 public:
  TerminalOutput(std::ostream& out, bool terminal) : _out(out), _terminal(terminal) {}

  // The stream, for as long as the lock given is held.
  std::ostream& stream(const std::unique_lock<std::mutex>&) { return _out; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(_mutex); }
  // Writes `text` whole, and flushes it.
  void write(std::string_view text) {
    const auto held = lock();
    _out << text << std::flush;
  }
  bool terminal() const { return _terminal; }

 private:
  std::mutex _mutex;
  std::ostream& _out;
  bool _terminal;
};

}  // namespace skiffline::cli
