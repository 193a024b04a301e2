#include "cli/terminal_streams.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace skiffline::cli {

TerminalStreams processStreams() {
  TerminalStreams streams{.outIsTerminal = ::isatty(STDOUT_FILENO) == 1,
                          .errIsTerminal = ::isatty(STDERR_FILENO) == 1};
  winsize size{};
  if (streams.errIsTerminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    streams.errColumns = size.ws_col;
  return streams;
}

}  // namespace skiffline::cli
