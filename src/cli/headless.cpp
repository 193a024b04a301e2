#include "cli/headless.hpp"

#include <csignal>
#include <exception>

#include <boost/asio/signal_set.hpp>

#include "app/core_services.hpp"
#include "util/descriptor_limit.hpp"
#include "util/directories.hpp"
#include "util/logging.hpp"
#include "util/process_values.hpp"
#include "util/xdg_folders.hpp"

namespace skiffline::cli {
namespace {

const char* signalName(int number) {
  return number == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

int runHeadless(const HeadlessOptions& options) {
  raiseDescriptorLimit();
  XdgPlatformFolders folders;
  // Made here and never destroyed, as in the window: the process ends right after the core's
  // thread has, and tearing the core down first could only turn a clean end into a crash.
  auto* values = new ProcessValues{
      .defaultDestinationDirectory =
          options.destination.value_or(getDefaultDestinationDirectory(folders)),
      .defaultCacheDirectory = getDefaultCacheDirectory(folders),
  };
  auto* core = new CoreServices(*values);
  // Caught on the core loop, so the stop runs where the server and the uploads live. Set up
  // before the loop runs: a signal that comes early waits for it.
  auto* signals = new boost::asio::signal_set(core->loop(), SIGTERM, SIGINT);
  signals->async_wait([core](const boost::system::error_code& error, int number) {
    if (error) return;
    log::server()->info("{} received; stopping.", signalName(number));
    core->stop();
  });
  bool startFailed = false;
  try {
    core->start([core, &startFailed](std::exception_ptr error) {
      if (!error) return;
      startFailed = true;
      core->stop();
    });
  } catch (const std::exception& error) {
    log::server()->error("The start failed: {}", error.what());
    core->stop();
    core->join();
    return kHeadlessStartFailed;
  }
  log::receive()->info("Running with no window as {}; received files go into {}",
                       values->deviceAlias, values->defaultDestinationDirectory);
  core->join();
  // Written from this thread, the line takes whatever the loop still held along with it.
  log::server()->info("Stopped.");
  return startFailed ? kHeadlessStartFailed : 0;
}

}  // namespace skiffline::cli
