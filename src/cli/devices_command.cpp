#include "cli/devices_command.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <ostream>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "cli/alias_cache.hpp"
#include "cli/exit_status.hpp"
#include "cli/listen_for_devices.hpp"
#include "cli/this_device.hpp"
#include "model/fingerprint.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline::cli {
namespace {

// A value that is no described enumerator comes out as "desktop".
std::string typeOf(const Device& device) {
  return boost::describe::enum_to_string(device.deviceType, "desktop");
}

// Peers' texts escaped even here: JSON printed to a terminal is read there first.
std::string jsonOf(const std::vector<Device>& devices) {
  boost::json::array list;
  for (const auto& device : devices) {
    list.push_back(boost::json::object{
        {"alias", logSafe(device.alias)},
        {"ip", device.ip},
        {"port", device.port},
        {"https", device.https},
        {"deviceModel", device.deviceModel ? boost::json::value(logSafe(*device.deviceModel))
                                           : boost::json::value(nullptr)},
        {"deviceType", typeOf(device)},
        {"fingerprint", logSafe(device.fingerprint)},
    });
  }
  return boost::json::serialize(list);
}

void printTable(std::ostream& out, const std::vector<Device>& devices) {
  std::vector<std::vector<std::string>> rows{
      {"ALIAS", "ADDRESS", "PORT", "MODEL", "TYPE", "FINGERPRINT"}};
  for (const auto& device : devices) {
    rows.push_back({logSafe(device.alias), device.ip, std::to_string(device.port),
                    device.deviceModel ? logSafe(*device.deviceModel) : "-", typeOf(device),
                    logSafe(Fingerprint(device.fingerprint).shortForm())});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

}  // namespace

int runDevicesCommand(const DevicesCommand& command, std::ostream& out, std::ostream& err) {
  // -v: the log's lines too, with the HTTP client's requests and answers.
  command.verbose ? log::debugLines() : log::silence();
  const auto devices = listenForDevices(command.wait, command.alias, command.identity);
  if (!devices) {
    err << "\nskiffline devices: interrupted" << std::endl;
    return kExitInterrupted;
  }
  // For the shells' completion of `send --to`; nothing depends on it being written.
  std::vector<std::string> aliases;
  for (const auto& device : *devices) aliases.push_back(device.alias);
  writeAliasCache(aliases);
  if (command.json) {
    out << jsonOf(*devices) << std::endl;
  } else if (devices->empty()) {
    err << "skiffline devices: no device heard within " << command.wait.count()
        << " s (is the other device's app open, and UDP and TCP port 53317 open?)" << std::endl;
  } else {
    printTable(out, *devices);
  }
  return kExitOk;
}

}  // namespace skiffline::cli
