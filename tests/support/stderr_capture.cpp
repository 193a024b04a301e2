/*
 * Points descriptor 2 at an already unlinked temporary file, then puts the saved descriptor back
 * and reads the file from its start.
 */
#include "stderr_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace skiffline::test {

StderrCapture::StderrCapture() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/skiffline-stderr-XXXXXX";
  _captureFd = ::mkstemp(pattern.data());
  if (_captureFd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(pattern.c_str());
  // Text buffered earlier must still reach the real stderr.
  std::fflush(stderr);
  _savedFd = ::dup(STDERR_FILENO);
  ::dup2(_captureFd, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  finish();
}

std::string StderrCapture::finish() {
  // _savedFd doubles as the mark that capturing is still on.
  if (_savedFd < 0) return {};
  // Flushed before the switch back, so buffered text lands in the capture.
  std::fflush(stderr);
  ::dup2(_savedFd, STDERR_FILENO);
  ::close(_savedFd);
  _savedFd = -1;
  std::string text;
  ::lseek(_captureFd, 0, SEEK_SET);
  char piece[4096];
  ssize_t n = 0;
  while ((n = ::read(_captureFd, piece, sizeof piece)) > 0)
    text.append(piece, static_cast<std::size_t>(n));
  ::close(_captureFd);
  _captureFd = -1;
  return text;
}

}  // namespace skiffline::test
