#pragma once

#include <string>

#include "platform/url_opener.hpp"

namespace skiffline {

// Appends every URL it is asked to open to a file, one per line, and opens nothing: the
// whole-process tests see what the screen asked for without a browser.
class FileLogUrlOpener final : public UrlOpener {
 public:
  // Throws when the file cannot be appended to, so the problem shows at start-up.
  explicit FileLogUrlOpener(std::string logPath);
  bool openUrl(const std::string& url) override;

 private:
  std::string _logPath;
};

}  // namespace skiffline
