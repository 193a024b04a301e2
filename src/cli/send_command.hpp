#pragma once

#include <optional>

#include "store/kept_identity.hpp"

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/terminal_streams.hpp"

namespace skiffline {

// What `skiffline send` was asked.
struct SendCommand {
  // An address ("10.0.0.5", "10.0.0.5:53317", "[fe80::1]:53317") or the alias of a device
  // heard within `wait`.
  std::string to;
  std::vector<std::string> paths;
  std::chrono::seconds wait{5};
  // A text message to send instead of files.
  std::optional<std::string> text{};
  std::string alias{};   // this device's; empty: a new one
  bool verbose = false;  // the loggers' lines too
  bool json = false;     // results as JSON records
  // This device\'s identity kept from earlier runs; none: new key pairs.
  std::optional<KeptIdentity> identity{};
};

inline constexpr int kSendAllSent = 0;
inline constexpr int kSendNotAllSent = 1;
inline constexpr int kSendUsageError = 2;

// Sends the files: what was sent on `out` (a line or a JSON record per file when asked for or
// when `out` is no terminal, and the last line), how it goes on `err` (one live line for the
// whole send when `err` is a terminal) and why it could not, in words, on `err` too. No window and no server: to find a
// device by its alias it listens for announcements and announces itself once, asking to be
// answered. Returns kSendAllSent when every file was sent, kSendNotAllSent when some failed or
// were skipped (or the device would not take them), kSendUsageError when a path or the
// device cannot be found.
int runSendCommand(const SendCommand& command, std::ostream& out, std::ostream& err,
                   const cli::TerminalStreams& streams);

}  // namespace skiffline
