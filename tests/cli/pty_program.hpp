#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns.hpp"

namespace skiffline::test {

// A program run in `netns` on a pseudo-terminal of its own, as a person at a terminal runs it:
// its standard input, output and error are the terminal, whose screen this reads.
class PtyProgram {
 public:
  PtyProgram(const Netns& netns, const std::filesystem::path& program,
             const std::vector<std::string>& arguments, const std::filesystem::path& home);
  // Ends it (SIGKILL) if it still runs.
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // Reads the screen until `text` appears after what earlier waits consumed; false after
  // `limit` (a watchdog, not a timing check). Everything read stays in screen().
  bool waitFor(std::string_view text, std::chrono::milliseconds limit);
  // Types `keys` (a line ends with "\n", as Enter sends it).
  void type(std::string_view keys);
  // Sends `signal` to the program, as the terminal sends SIGINT for Ctrl-C.
  void signal(int number);
  // Waits for the program's end: its exit status, or -1 when it had to be killed.
  int waitForExit(std::chrono::milliseconds limit);

  const std::string& screen() const { return _screen; }

 private:
  bool readSome(std::chrono::milliseconds limit);

  int _terminal = -1;
  pid_t _pid = -1;
  std::string _screen;
  std::size_t _consumed = 0;
};

}  // namespace skiffline::test
