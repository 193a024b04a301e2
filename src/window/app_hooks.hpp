#pragma once

#include <memory>

#include "view/desktop/server_status_model.hpp"

class QQuickWindow;

namespace skiffline {

class CoreServices;
struct CoreSettings;
class UrlOpener;

// Where a build of the desktop app may add to it. The shipped app adds nothing
// (app_hooks.cpp). The whole-process tests link their own instead: a URL opener that writes
// into a log, and a remote control for the screen.
namespace app_hooks {

// Before the core is made: the settings it will run with, as the entry point chose them.
void coreSettings(CoreSettings& settings);

// What the window itself waits for, as the entry point chose it.
struct WindowSettings {
  // How long no device may have been heard before the window says what to check.
  std::chrono::milliseconds nobodyHeardAfter = kNobodyHeardAfter;
};
void windowSettings(WindowSettings& settings);

// The opener for "Visit Device"; null for the desktop's own.
std::shared_ptr<UrlOpener> urlOpener();

// Called once the window is up; what it returns is kept for the rest of the run.
std::shared_ptr<void> screenShown(QQuickWindow& window, CoreServices& core);

}  // namespace app_hooks
}  // namespace skiffline
