#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "model/device.hpp"
#include "store/kept_identity.hpp"

namespace skiffline::cli {

// Announces this device once (asking to be answered), with no server, and listens for `wait`:
// the devices heard by then, or none when Ctrl-C (or SIGTERM) came first. The process keeps
// the core it made until it ends.
// `identity`: this device's kept key pairs; none: new ones for this run.
std::optional<std::vector<Device>> listenForDevices(
    std::chrono::seconds wait, const std::string& alias,
    const std::optional<KeptIdentity>& identity = std::nullopt);

}  // namespace skiffline::cli
