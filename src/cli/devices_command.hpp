#pragma once

#include <optional>

#include "store/kept_identity.hpp"

#include <chrono>
#include <iosfwd>
#include <string>

namespace skiffline::cli {

// What `skiffline devices` was asked.
struct DevicesCommand {
  std::chrono::seconds wait{3};
  bool json = false;
  std::string alias{};  // this device's while it listens; empty: a new one
  bool verbose = false;
  // This device\'s identity kept from earlier runs; none: new key pairs.
  std::optional<KeptIdentity> identity{};
};

// Announces this device once (asking to be answered), listens for `wait`, and lists the
// devices heard on `out`: a table, or one JSON array of objects (alias, ip, port, https,
// deviceModel, deviceType, fingerprint). No server. Ctrl-C ends it with kExitInterrupted.
int runDevicesCommand(const DevicesCommand& command, std::ostream& out, std::ostream& err);

}  // namespace skiffline::cli
