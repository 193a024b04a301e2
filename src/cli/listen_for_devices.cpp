#include "cli/listen_for_devices.hpp"

#include <csignal>
#include <future>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/core_services.hpp"

namespace skiffline::cli {

namespace asio = boost::asio;

std::optional<std::vector<Device>> listenForDevices(std::chrono::seconds wait,
                                                    const std::string& alias,
                                                    const std::optional<KeptIdentity>& identity) {
  // Never destroyed, as in the other commands.
  auto* values = new ProcessValues{};
  auto* core = new CoreServices(*values, CoreSettings{.serve = false, .alias = alias, .identity = identity});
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
  auto* timer = new asio::steady_timer(core->loop(), wait);
  timer->async_wait([core, listening](boost::system::error_code) {
    listening->settle(core->controller()->devices().items());
  });
  // After the waits are set: the loop's thread starts here.
  core->start();
  return result.get();
}

}  // namespace skiffline::cli
