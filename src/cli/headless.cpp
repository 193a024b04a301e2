#include "cli/headless.hpp"

#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/core_services.hpp"
#include "cli/this_device.hpp"
#include "decision/decision_port.hpp"
#include "util/descriptor_limit.hpp"
#include "util/directories.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/process_values.hpp"
#include "util/xdg_folders.hpp"

namespace skiffline::cli {
namespace {

// What a peer's user compares and types: alias, addresses, port, fingerprint.
void logBanner(CoreServices& core) {
  boost::asio::co_spawn(
      core.loop(),
      [&core]() -> boost::asio::awaitable<void> {
        const auto device = co_await describeThisDevice(core);
        log::receive()->info(
            "Running with no window as {} on {} (port {}), fingerprint {}; received files go "
            "into {}",
            device.alias, addressesText(device.addresses), device.port,
            device.fingerprint.shortForm(), core.values().defaultDestinationDirectory);
      },
      boost::asio::detached);
}

// What --headless answers when its user wants to be asked before receiving: it cannot ask, so
// it declines (as a user who declines) every offer from a device it does not trust.
class DeclineStrangers final : public DecisionPort {
 public:
  void ask(QuestionId, const Question& question, Reply reply) override {
    if (const auto* offer = std::get_if<OfferQuestion>(&question)) {
      log::receive()->info("Declined the offer of {} ({}): ask before receiving is on",
                           logSafe(offer->senderAlias), offer->sender.ip);
      return reply(false);
    }
    reply(true);
  }
  void withdraw(QuestionId) override {}
};

}  // namespace

ProcessValues& receivingProcessValues(const std::optional<std::string>& destination) {
  raiseDescriptorLimit();
  XdgPlatformFolders folders;
  // Never destroyed, as in the window: the process ends right after the core's thread has,
  // and tearing the core down first could only turn a clean end into a crash.
  return *new ProcessValues{
      .defaultDestinationDirectory = destination.value_or(getDefaultDestinationDirectory(folders)),
      .defaultCacheDirectory = getDefaultCacheDirectory(folders),
  };
}

int runHeadless(const HeadlessOptions& options) {
  auto* values = &receivingProcessValues(options.destination);
  auto* decline = options.declineStrangers ? new DeclineStrangers : nullptr;
  auto* core = new CoreServices(
      *values,
      CoreSettings{.decisionPort = decline,
                   .alias = options.alias,
                   .identity = options.identity,
                   .trusted = options.trusted.get()});
  core->stopOnSignals();
  bool startFailed = false;
  try {
    core->start([core, &startFailed](std::exception_ptr error) {
      if (!error) return logBanner(*core);
      log::server()->error("The start failed: {}", startFailureText(error));
      startFailed = true;
      core->stop();
    });
  } catch (const std::exception& error) {
    log::server()->error("The start failed: {}", error.what());
    core->stop();
    core->join();
    return kHeadlessStartFailed;
  }
  core->join();
  // Written from this thread, the line takes whatever the loop still held along with it.
  log::server()->info("Stopped.");
  return startFailed ? kHeadlessStartFailed : 0;
}

}  // namespace skiffline::cli
