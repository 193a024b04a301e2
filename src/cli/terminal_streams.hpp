#pragma once

#include <cstddef>

namespace skiffline::cli {

// What a terminal command's two streams are: standard output (its results) and standard
// error (its status, progress, questions and errors), each a terminal or not.
struct TerminalStreams {
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  std::size_t errColumns = 80;  // the width of standard error's terminal
};

// As this process has them.
TerminalStreams processStreams();

}  // namespace skiffline::cli
