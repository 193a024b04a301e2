#include "platform/login_start.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace skiffline {
namespace {

constexpr const char* kAutostartFolder = "autostart";
constexpr const char* kEntryName = "skiffline.desktop";
constexpr const char* kSwitchedOff = "Hidden=true";
// Big enough for any entry a person or a settings panel writes; a larger one is not ours.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

}  // namespace

LoginStart::LoginStart(QObject* parent) : QObject(parent) {}

QString LoginStart::entryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
         QLatin1String(kAutostartFolder) + QLatin1Char('/') + QLatin1String(kEntryName);
}

QByteArray LoginStart::entryText() {
  // Exec names the installed entry point, which passes --hidden on to the window program.
  return QByteArrayLiteral(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Skiffline\n"
      "Comment=Receive files from devices on your local network\n"
      "Exec=skiffline --hidden\n"
      "Icon=skiffline\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n");
}

bool LoginStart::enabled() const {
  QFile entry(entryPath());
  if (!entry.open(QIODevice::ReadOnly)) return false;
  const auto text = entry.read(kMaxEntryBytes);
  return !text.contains(kSwitchedOff);
}

void LoginStart::setEnabled(bool enabled) {
  if (enabled == this->enabled()) return;
  const auto path = entryPath();
  if (enabled) {
    // Written whole or not at all: a half-written entry would start nothing, or worse.
    QSaveFile entry(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !entry.open(QIODevice::WriteOnly) ||
        entry.write(entryText()) < 0 || !entry.commit()) {
      setError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + entry.errorString());
    } else {
      setError({});
    }
  } else if (!QFile::remove(path)) {
    setError(QStringLiteral("Cannot remove ") + path);
  } else {
    setError({});
  }
  emit enabledChanged();
}

void LoginStart::setError(const QString& error) {
  if (error == _error) return;
  _error = error;
  emit errorChanged();
}

}  // namespace skiffline
