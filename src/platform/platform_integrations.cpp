#include "platform/platform_integrations.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/qt_platform_folders.hpp"
#include "platform/qt_url_opener.hpp"
#include "skiffline_core/util/instance_registry.hpp"

namespace skiffline {
namespace {

template <class Interface, class Fallback>
std::shared_ptr<Interface> registerOne(std::ostream& console, std::string_view name,
                                       const std::function<std::shared_ptr<Interface>()>& make) {
  std::shared_ptr<Interface> made;
  try {
    made = make();
  } catch (const std::exception& error) {
    console << "Skiffline: could not register the " << name << " integration (" << error.what()
            << "); the application may not work as expected." << std::endl;
    made = std::make_shared<Fallback>();
  }
  return put<Interface>(std::move(made));
}

std::shared_ptr<UrlOpener> makeUrlOpener() {
  const char* logPath = std::getenv(kUrlOpenerLogVariable);
  if (logPath == nullptr) return std::make_shared<QtUrlOpener>();
  // Fail now rather than at the first click, so the problem shows where it is reported.
  if (!std::ofstream(logPath, std::ios::app)) {
    throw std::runtime_error(std::string("cannot append to ") + logPath);
  }
  return std::make_shared<FileLogUrlOpener>(logPath);
}

}  // namespace

PlatformIntegrations registerPlatformIntegrations(std::ostream& console) {
  PlatformIntegrations integrations;
  integrations.folders = registerOne<PlatformFolders, NoPlatformFolders>(
      console, "standard folders", [] { return std::make_shared<QtPlatformFolders>(); });
  integrations.urlOpener = registerOne<UrlOpener, NoUrlOpener>(console, "open URL", makeUrlOpener);
  return integrations;
}

}  // namespace skiffline
