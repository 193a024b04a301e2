#include "platform/dbus_notifier.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace skiffline {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kApplicationName = "Skiffline";
constexpr const char* kIcon = "skiffline";
// Let the desktop decide how long it stays.
constexpr int kDefaultExpiry = -1;

// The summary is plain text by the protocol, yet some servers read it as markup: there a
// peer's alias could style the notification, or hide the rest of it in an unclosed tag. The
// three characters that make markup are written as entities.
QString withoutMarkup(const std::string& text) {
  QString escaped;
  const auto plain = QString::fromStdString(text);
  escaped.reserve(plain.size());
  for (const QChar c : plain) {
    if (c == QLatin1Char('&')) {
      escaped += QLatin1String("&amp;");
    } else if (c == QLatin1Char('<')) {
      escaped += QLatin1String("&lt;");
    } else if (c == QLatin1Char('>')) {
      escaped += QLatin1String("&gt;");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

void DBusNotifier::notify(const std::string& summary) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    failed("no session bus (" + bus.lastError().message().toStdString() + ")");
    return;
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // The body, which servers with markup read as such, stays empty.
  call << QString::fromLatin1(kApplicationName) << 0u << QString::fromLatin1(kIcon)
       << withoutMarkup(summary) << QString() << QStringList() << QVariantMap() << kDefaultExpiry;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [this](QDBusPendingCallWatcher* done) {
                     const QDBusPendingReply<unsigned> reply = *done;
                     if (reply.isError()) failed(reply.error().message().toStdString());
                     done->deleteLater();
                   });
}

void DBusNotifier::failed(const std::string& why) {
  if (_saidSo) return;
  _saidSo = true;
  _console << "Skiffline: desktop notifications are not available: " << why << std::endl;
}

}  // namespace skiffline
