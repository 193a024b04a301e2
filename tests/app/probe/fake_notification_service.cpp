// A stand-in for the desktop's notification service, for the whole-process tests: it owns
// org.freedesktop.Notifications on the session bus it is started on and appends the summary
// of every notification it is sent to the file its one argument names, a line each.
//
//   DBUS_SESSION_BUS_ADDRESS=unix:path=... fake_notification_service FILE
#include <fstream>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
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

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::cerr << "usage: fake_notification_service FILE" << std::endl;
    return 2;
  }
  Notifications service(argv[1]);
  auto bus = QDBusConnection::sessionBus();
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
