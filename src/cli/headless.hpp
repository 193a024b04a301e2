#pragma once

#include <optional>
#include <string>

#include <memory>

#include "store/kept_identity.hpp"
#include "store/trusted_devices.hpp"
#include "util/process_values.hpp"

namespace skiffline::cli {

struct HeadlessOptions {
  // Where received files go; none: the Downloads folder, found as the window finds it.
  std::optional<std::string> destination{};
  std::string alias{};  // empty: a new one
  // "Ask before receiving" is on, and nobody is here to ask: every offer of a device that is
  // not trusted is declined.
  bool declineStrangers = false;
  // This device's identity kept from earlier runs; none: new key pairs.
  std::optional<KeptIdentity> identity{};
  // The devices trusted; none: nobody.
  std::shared_ptr<TrustedDevices> trusted{};
};

// The values of a process that receives (--headless, receive): the folder given, else the
// Downloads folder, and the cache; with the descriptor limit raised for its connections.
ProcessValues& receivingProcessValues(const std::optional<std::string>& destination);

// Runs the core with no window until SIGTERM or SIGINT, logging to stderr: discovery, the
// server, receiving files. The signal stops it cleanly (CoreServices::stop) and the result is
// 0; a start that fails (the port in use) ends it with kHeadlessStartFailed.
int runHeadless(const HeadlessOptions& options);

inline constexpr int kHeadlessStartFailed = 1;

}  // namespace skiffline::cli
