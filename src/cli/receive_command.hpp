#pragma once

#include <optional>

#include <memory>

#include "store/kept_identity.hpp"
#include "store/trusted_devices.hpp"

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/terminal_streams.hpp"

namespace skiffline::cli {

// What `skiffline receive` was asked.
struct ReceiveCommand {
  bool yes = false;   // accept every offer without asking
  bool once = false;  // end after the first offer
  std::optional<std::string> destination{};  // checked already; none: the Downloads folder
  std::string alias{};                       // empty: a new one
  bool verbose = false;                      // the loggers' lines too
  bool json = false;                         // results as JSON records
  // This device\'s identity kept from earlier runs; none: new key pairs.
  std::optional<KeptIdentity> identity{};
  // The devices trusted; none: nobody.
  std::shared_ptr<TrustedDevices> trusted{};
};

// Receives files for as long as it runs, as `--headless` does, but for a person at a terminal:
// a first line with the alias, addresses, port, fingerprint and folder; each offer shown and
// asked about on standard input ("Accept? [y/N]"), or accepted at once with `yes`, all on
// `err`, with one live line while files arrive; what was saved on `out` (a line or a JSON
// record per file when asked for or when `out` is no terminal, and a last line per offer). Refuses (kExitUsage) to ask when standard
// input is no terminal. Ctrl-C cuts the uploads under way (their partial files removed) and
// gives kExitInterrupted; `once` ends after the first session: kExitOk when every file arrived,
// kExitFailed otherwise. A start that fails (the port in use) is one line and kExitFailed.
int runReceiveCommand(const ReceiveCommand& command, std::ostream& out, std::ostream& err,
                      const TerminalStreams& streams);

}  // namespace skiffline::cli
