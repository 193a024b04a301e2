#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "platform/url_opener.hpp"
#include "util/directories.hpp"

namespace skiffline {

// Does nothing and reports that nothing was opened; stands in for a URL integration that
// could not be registered.
class NoUrlOpener final : public UrlOpener {
 public:
  bool openUrl(const std::string&) override { return false; }
};

struct PlatformIntegrations {
  std::shared_ptr<PlatformFolders> folders;  // never null
  std::shared_ptr<UrlOpener> urlOpener;      // never null
};

// Registers the standard-folder and URL-opening integrations: Qt's, or for URLs what
// `otherUrlOpener` makes when it makes one. One that fails prints one line on `console`
// naming it and the error, is replaced by a stand-in that knows nothing, and start-up goes on
// with the next: the app can still show its screen and receive files.
PlatformIntegrations registerPlatformIntegrations(
    std::ostream& console, const std::function<std::shared_ptr<UrlOpener>()>& otherUrlOpener);

}  // namespace skiffline
