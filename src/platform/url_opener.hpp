#pragma once

#include <string>

namespace skiffline {

// Opens a URL in the user's default browser. The entry point hands the screen the toolkit's
// implementation; the whole-process tests hand it one that writes a log.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Asks the platform to open url; false when it refused. Nothing waits for the browser.
  virtual bool openUrl(const std::string& url) = 0;
};

}  // namespace skiffline
