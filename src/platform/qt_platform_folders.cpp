/*
 * Looks up Qt's path afresh on each call and returns it only if a directory is there.
 */
#include "platform/qt_platform_folders.hpp"

#include <QFileInfo>
#include <QStandardPaths>

namespace skiffline {
namespace {

std::optional<std::string> existingFolder(QStandardPaths::StandardLocation location) {
  const QString path = QStandardPaths::writableLocation(location);
  // isDir follows symbolic links: a link to a folder passes, a plain file gives nullopt.
  if (path.isEmpty() || !QFileInfo(path).isDir()) return std::nullopt;
  return path.toStdString();
}

}  // namespace

std::optional<std::string> QtPlatformFolders::downloadsFolder() {
  return existingFolder(QStandardPaths::DownloadLocation);
}

std::optional<std::string> QtPlatformFolders::temporaryFolder() {
  return existingFolder(QStandardPaths::TempLocation);
}

}  // namespace skiffline
