#include "platform/qt_url_opener.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace skiffline {

bool QtUrlOpener::openUrl(const std::string& url) {
  // StrictMode: the address comes from a peer, so a malformed one is refused rather
  // than "repaired" into something else.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace skiffline
