#pragma once

#include <string>

#include "platform/url_opener.hpp"

namespace skiffline {

// Opens URLs through QDesktopServices (the desktop's default browser).
class QtUrlOpener final : public UrlOpener {
 public:
  bool openUrl(const std::string& url) override;
};

}  // namespace skiffline
