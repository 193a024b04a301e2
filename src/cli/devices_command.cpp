#include "cli/devices_command.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <optional>
#include <utility>
#include <ostream>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/core_services.hpp"
#include "cli/exit_status.hpp"
#include "cli/this_device.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline::cli {
namespace {

namespace asio = boost::asio;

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
                    logSafe(device.fingerprint.substr(0, kShownFingerprintDigits))});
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
  if (!command.verbose) log::silence();
  // Never destroyed, as in the other commands.
  auto* values = new ProcessValues{};
  auto* core = new CoreServices(*values, CoreSettings{.serve = false, .alias = command.alias, .identity = command.identity});
  // Whichever comes first on the core thread ends the listening: the wait's end or Ctrl-C.
  // On the heap, as the core is: the later of the two may run while this function returns.
  struct Listening {
    std::promise<std::optional<std::vector<Device>>> heard;
    bool settled = false;
    void settle(std::optional<std::vector<Device>> devices) {
      if (!std::exchange(settled, true)) heard.set_value(std::move(devices));
    }
  };
  auto* listening = new Listening();
  auto result = listening->heard.get_future();
  auto* interrupt = new asio::signal_set(core->loop(), SIGINT, SIGTERM);
  interrupt->async_wait([listening](boost::system::error_code ec, int) {
    if (!ec) listening->settle(std::nullopt);
  });
  auto* timer = new asio::steady_timer(core->loop(), command.wait);
  timer->async_wait([core, listening](boost::system::error_code) {
    listening->settle(core->controller()->devices().items());
  });
  // After the waits are set: the loop's thread starts here.
  core->start();
  const auto devices = result.get();
  if (!devices) {
    err << "\nskiffline devices: interrupted" << std::endl;
    return kExitInterrupted;
  }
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
