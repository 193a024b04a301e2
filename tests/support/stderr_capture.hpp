#pragma once

#include <string>

namespace skiffline::test {

// Sends everything written to file descriptor 2 (stderr, spdlog's sink, ...) into a temporary
// file until finish() or destruction, and gives it back. Not for tests that write to stderr from
// several threads they do not wait for.
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture();

  // Restores stderr and returns what was written meanwhile. Later calls return "".
  std::string finish();

 private:
  int _savedFd = -1;
  int _captureFd = -1;
};

}  // namespace skiffline::test
