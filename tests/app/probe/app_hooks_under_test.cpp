// The test build of the app: the product's hooks filled with what the whole-process tests
// drive it through, switched on by environment variables that only this build reads.
#include <chrono>
#include <cstdlib>
#include <string>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "app/core_services.hpp"
#include "app/probe/file_log_url_opener.hpp"
#include "app/probe/ui_probe.hpp"
#include "window/app_hooks.hpp"

namespace skiffline {

// Names the file FileLogUrlOpener writes into.
constexpr const char* kUrlOpenerLogVariable = "SKIFFLINE_URL_OPENER_LOG";

FileLogUrlOpener::FileLogUrlOpener(std::string logPath) : _logPath(std::move(logPath)) {
  if (!std::ofstream(_logPath, std::ios::app))
    throw std::runtime_error("cannot append to " + _logPath);
}

bool FileLogUrlOpener::openUrl(const std::string& url) {
  std::ofstream log(_logPath, std::ios::app);
  log << url << '\n';
  return static_cast<bool>(log.flush());
}

namespace app_hooks {

// A question nobody answers is declined after this many milliseconds, not 5 minutes.
constexpr const char* kQuestionTimeoutVariable = "SKIFFLINE_TEST_QUESTION_TIMEOUT_MS";

void coreSettings(CoreSettings& settings) {
  if (const char* timeout = std::getenv(kQuestionTimeoutVariable))
    settings.decisionLimits.timeout = std::chrono::milliseconds(std::stoll(timeout));
}

// No device heard for this many milliseconds makes the window say what to check, not 30 s.
constexpr const char* kNobodyHeardVariable = "SKIFFLINE_TEST_NOBODY_HEARD_MS";

void windowSettings(WindowSettings& settings) {
  if (const char* quiet = std::getenv(kNobodyHeardVariable))
    settings.nobodyHeardAfter = std::chrono::milliseconds(std::stoll(quiet));
}

std::shared_ptr<UrlOpener> urlOpener() {
  const char* logPath = std::getenv(kUrlOpenerLogVariable);
  if (logPath == nullptr) return nullptr;
  return std::make_shared<FileLogUrlOpener>(logPath);
}

std::shared_ptr<void> screenShown(QQuickWindow& window, CoreServices& core) {
  return UiProbe::fromEnvironment(&window, *core.controller());
}

}  // namespace app_hooks
}  // namespace skiffline
