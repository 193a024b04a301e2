#include "cli/trust_command.hpp"

#include <ostream>
#include <system_error>

#include "cli/command_line.hpp"
#include "cli/exit_status.hpp"
#include "store/trusted_devices.hpp"
#include "util/log_safe.hpp"

namespace skiffline::cli {

int runTrustCommand(const std::vector<std::string>& operands, const StoreFolders& folders,
                    std::ostream& out, std::ostream& err) {
  TrustedDevices trusted(folders.data);
  if (const auto problem = trusted.problem(); !problem.empty())
    err << kProgramName << ": " << problem << "\n";
  if (operands.front() == "list") {
    const auto devices = trusted.devices();
    if (devices.empty()) out << "No device is trusted.\n";
    for (const auto& device : devices)
      out << logSafe(device.alias) << "  " << device.fingerprint.substr(0, 16) << "\n";
    return kExitOk;
  }
  try {
    const auto removed = trusted.remove(operands[1]);
    if (removed == 0) {
      err << kProgramName << ": no trusted device is called " << logSafe(operands[1]) << "\n";
      return kExitFailed;
    }
    out << "No longer trusted: " << logSafe(operands[1]) << "\n";
  } catch (const std::system_error& error) {
    err << kProgramName << ": " << error.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace skiffline::cli
