// A stand-in for the desktop's notification service, for the whole-process tests: it owns
// org.freedesktop.Notifications on the session bus it is started on and appends the summary
// of every notification it is sent to the file its first argument names, a line each. Given a
// second file, it is also the desktop's tray (org.kde.StatusNotifierWatcher) and writes there
// the bus name of every item that registers, a line each.
//
//   DBUS_SESSION_BUS_ADDRESS=unix:path=... fake_notification_service FILE [TRAY_FILE]
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(std::string file) : _file(std::move(file)) {}

 public slots:
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&,
              const QStringList&, const QVariantMap&, int) {
    std::ofstream(_file, std::ios::app) << summary.toStdString() << std::endl;
    return ++_sent;
  }

 private:
  std::string _file;
  uint _sent = 0;
};

// Just enough of a StatusNotifierWatcher for Qt to show its tray icon through it.
class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  explicit Watcher(std::string file) : _file(std::move(file)) {}
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return _items; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    // A path alone names an object of the caller's own connection.
    const auto name = service.startsWith('/') ? message.service() : service;
    _items.append(name);
    std::ofstream(_file, std::ios::app) << name.toStdString() << std::endl;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  std::string _file;
  QStringList _items;
};

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: fake_notification_service FILE [TRAY_FILE]" << std::endl;
    return 2;
  }
  Notifications service(argv[1]);
  auto bus = QDBusConnection::sessionBus();
  std::unique_ptr<Watcher> watcher;
  if (argc == 3) {
    watcher = std::make_unique<Watcher>(argv[2]);
    if (!bus.registerObject("/StatusNotifierWatcher", watcher.get(),
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
        !bus.registerService("org.kde.StatusNotifierWatcher")) {
      std::cerr << "cannot take the tray: " << bus.lastError().message().toStdString()
                << std::endl;
      return 1;
    }
  }
  if (!bus.registerObject("/org/freedesktop/Notifications", &service,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::cerr << "cannot take the notification service: " << bus.lastError().message().toStdString()
              << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  return app.exec();
}

#include "fake_notification_service.moc"
