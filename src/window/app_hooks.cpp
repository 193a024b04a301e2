#include "window/app_hooks.hpp"

#include "platform/url_opener.hpp"

namespace skiffline::app_hooks {

void coreSettings(CoreSettings&) {}

void windowSettings(WindowSettings&) {}

std::shared_ptr<UrlOpener> urlOpener() {
  return nullptr;
}

std::shared_ptr<void> screenShown(QQuickWindow&, CoreServices&) {
  return nullptr;
}

}  // namespace skiffline::app_hooks
