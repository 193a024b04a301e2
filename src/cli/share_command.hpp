#pragma once

#include <optional>

#include "store/kept_identity.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace skiffline::cli {

// What `skiffline share` was asked.
struct ShareCommand {
  std::vector<std::string> paths;
  // Every browser may download, unasked.
  bool yes = false;
  std::string alias{};   // this device's; empty: a new one
  bool verbose = false;  // the loggers' lines too
  // This device\'s identity kept from earlier runs; none: new key pairs.
  std::optional<KeptIdentity> identity{};
};

inline constexpr int kShareStopped = 0;
inline constexpr int kShareStartFailed = 1;
inline constexpr int kShareUsageError = 2;

// Runs the core as the headless mode does, with the files and folders at `paths` shared with
// the browsers on the network: prints the links (and a QR code of the first when `out` is a
// terminal), asks on the terminal about each browser unless `yes`, prints each download as it
// ends, refuses every offer of files as a busy device refuses it (with a line naming its
// address), and stops sharing on SIGTERM (kShareStopped) or Ctrl-C (kExitInterrupted). The
// links and the downloads go to `out`; questions and the rest to `err`. Asking needs a terminal on
// `inputFd`: without one and without `yes`, one line and kShareUsageError, as for a path that is
// not there.
int runShareCommand(const ShareCommand& command, int inputFd, std::ostream& out,
                    std::ostream& err, bool inIsTerminal, bool outIsTerminal);

}  // namespace skiffline::cli
