#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace skiffline::cli {

// What `skiffline doctor` was asked.
struct DoctorCommand {
  std::chrono::seconds wait{3};
  bool json = false;
  std::string alias{};  // this device's while it listens; empty: a new one
  bool verbose = false;
};

// Tells, in plain lines on `out` (or one JSON object), why devices may not find each other:
// the interfaces this device announces on with their broadcast addresses, whether UDP and TCP
// port 53317 are free (and who holds them), whether a multicast route exists, the devices heard
// within `wait`, what the firewalls let in, and a verdict. kExitOk when nothing stands in the
// way, kExitFailed otherwise; kExitInterrupted after Ctrl-C.
int runDoctorCommand(const DoctorCommand& command, std::ostream& out, std::ostream& err);

}  // namespace skiffline::cli
