#pragma once

#include <string>

namespace skiffline {

// Opens a URL in the user's default browser. The screen reaches it through the instance
// registry; the application registers the toolkit's implementation, tests a fake.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Asks the platform to open url; false when it refused. Nothing waits for the browser.
  virtual bool openUrl(const std::string& url) = 0;
};

}  // namespace skiffline
