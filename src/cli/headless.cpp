#include "cli/headless.hpp"

#include <exception>

#include "app/core_services.hpp"
#include "util/descriptor_limit.hpp"
#include "util/directories.hpp"
#include "util/logging.hpp"
#include "util/process_values.hpp"
#include "util/xdg_folders.hpp"

namespace skiffline::cli {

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
  core->stopOnSignals();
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
