/*
 * Runs a shell command line under a time limit and collects its output and exit status.
 */
#include "command.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace skiffline::test {

// Inside single quotes only a quote is special, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

CommandResult runCommand(const std::string& commandLine, std::chrono::seconds limit) {
  CommandResult result;
  std::string wrapped = "timeout " + std::to_string(limit.count()) + " sh -c " +
                        shellQuote(commandLine) + " </dev/null 2>&1";
  FILE* pipe = ::popen(wrapped.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> piece{};
  std::size_t n = 0;
  // Reads to the end before pclose, so a command with much output cannot block on a full pipe.
  while ((n = std::fread(piece.data(), 1, piece.size(), pipe)) > 0)
    result.output.append(piece.data(), n);
  int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace skiffline::test
