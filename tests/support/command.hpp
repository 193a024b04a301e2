#pragma once

#include <string>

namespace skiffline::test {

struct CommandResult {
  int exitCode = -1;   // the command's exit status; -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs `commandLine` through /bin/sh, bounded by `timeout 60`, with stdin from /dev/null.
// For real command-line clients in tests (curl, openssl).
CommandResult runCommand(const std::string& commandLine);

// Quotes text for the shell.
std::string shellQuote(const std::string& text);

}  // namespace skiffline::test
