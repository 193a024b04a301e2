#pragma once

#include <chrono>
#include <string>

namespace skiffline::test {

struct CommandResult {
  int exitCode = -1;   // the command's exit status; -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};

// How long a command may run before `timeout` ends it.
inline constexpr std::chrono::seconds kCommandLimit{60};

// Runs `commandLine` through /bin/sh, bounded by `timeout` (`limit`), with stdin from
// /dev/null. For real command-line clients in tests (curl, openssl, the package tools).
CommandResult runCommand(const std::string& commandLine,
                         std::chrono::seconds limit = kCommandLimit);

// Quotes text for the shell.
std::string shellQuote(const std::string& text);

}  // namespace skiffline::test
