/*
 * Makes each integration through a factory and, when that throws, logs the error and puts a
 * do-nothing fallback in its place. The folders come first, then the URL opener, and a failure in
 * one leaves the other alone.
 */
#include "platform/platform_integrations.hpp"

#include <exception>
#include <functional>
#include <ostream>
#include <string_view>

#include "platform/qt_platform_folders.hpp"
#include "platform/qt_url_opener.hpp"

namespace skiffline {
namespace {

template <class Interface, class Fallback>
std::shared_ptr<Interface> registerOne(std::ostream& console, std::string_view name,
                                       const std::function<std::shared_ptr<Interface>()>& make) {
  // Only exceptions derived from std::exception are caught; anything else leaves
  // registerPlatformIntegrations.
  try {
    return make();
  } catch (const std::exception& error) {
    console << "Skiffline: could not register the " << name << " integration (" << error.what()
            << "); the application may not work as expected." << std::endl;
    return std::make_shared<Fallback>();
  }
}

}  // namespace

PlatformIntegrations registerPlatformIntegrations(
    std::ostream& console, const std::function<std::shared_ptr<UrlOpener>()>& otherUrlOpener) {
  PlatformIntegrations integrations;
  integrations.folders = registerOne<PlatformFolders, NoPlatformFolders>(
      console, "standard folders", [] { return std::make_shared<QtPlatformFolders>(); });
  integrations.urlOpener =
      registerOne<UrlOpener, NoUrlOpener>(console, "open URL", [&]() -> std::shared_ptr<UrlOpener> {
        // Null means no override, so Qt's opener is made. An empty std::function throws
        // std::bad_function_call here, which ends in NoUrlOpener.
        if (auto other = otherUrlOpener()) return other;
        return std::make_shared<QtUrlOpener>();
      });
  return integrations;
}

}  // namespace skiffline
