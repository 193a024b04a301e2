#pragma once

#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace skiffline {

// The program's icon in the desktop's tray, with "Show", this device's alias and "Quit" in its
// menu. Qt speaks the freedesktop StatusNotifierItem protocol over D-Bus where a
// StatusNotifierWatcher runs on the session bus, and the older X11 tray protocol otherwise.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // Shows the icon at once when the desktop has a tray; `alias` is shown as a line of the menu.
  explicit TrayIcon(const QString& alias, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Whether the desktop shows the icon now: only then can the window go and the program stay.
  bool shown() const;

 signals:
  void showRequested();
  void quitRequested();

 private:
  QMenu* _menu = nullptr;
  QSystemTrayIcon* _icon = nullptr;
};

}  // namespace skiffline
