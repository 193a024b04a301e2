#include "platform/qt_url_opener.hpp"

#include <fstream>
#include <utility>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace skiffline {

bool QtUrlOpener::openUrl(const std::string& url) {
  // StrictMode: the address comes from a peer, so a malformed one is refused rather
  // than "repaired" into something else.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

FileLogUrlOpener::FileLogUrlOpener(std::string logPath) : _logPath(std::move(logPath)) {}

bool FileLogUrlOpener::openUrl(const std::string& url) {
  std::ofstream log(_logPath, std::ios::app);
  log << url << '\n';
  return static_cast<bool>(log.flush());
}

}  // namespace skiffline
