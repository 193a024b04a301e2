#pragma once

#include <iosfwd>
#include <memory>

#include "platform/url_opener.hpp"
#include "skiffline_core/util/directories.hpp"

namespace skiffline {

// Environment variable that swaps the browser integration for FileLogUrlOpener writing to
// the file it names (whole-process tests).
inline constexpr const char* kUrlOpenerLogVariable = "SKIFFLINE_URL_OPENER_LOG";

// Does nothing and reports that nothing was opened; stands in for a URL integration that
// could not be registered.
class NoUrlOpener final : public UrlOpener {
 public:
  bool openUrl(const std::string&) override { return false; }
};

struct PlatformIntegrations {
  std::shared_ptr<PlatformFolders> folders;  // never null
  std::shared_ptr<UrlOpener> urlOpener;      // never null; also in the instance registry
};

// Registers the standard-folder and URL-opening integrations. One that fails prints one
// line on `console` naming it and the error, is replaced by a stand-in that knows nothing,
// and start-up goes on with the next: the app can still show its screen and receive files.
PlatformIntegrations registerPlatformIntegrations(std::ostream& console);

}  // namespace skiffline
