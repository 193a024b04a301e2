#pragma once

#include <string>

#include "platform/url_opener.hpp"

namespace skiffline {

// Opens URLs through QDesktopServices (the desktop's default browser).
class QtUrlOpener final : public UrlOpener {
 public:
  bool openUrl(const std::string& url) override;
};

// Appends every URL it is asked to open to a file, one per line, and opens nothing. The
// whole-process tests switch it on (SKIFFLINE_URL_OPENER_LOG) to see what the screen
// asked for without a browser.
class FileLogUrlOpener final : public UrlOpener {
 public:
  explicit FileLogUrlOpener(std::string logPath);
  bool openUrl(const std::string& url) override;

 private:
  std::string _logPath;
};

}  // namespace skiffline
