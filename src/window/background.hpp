#pragma once

#include <memory>

#include <QObject>
#include <QPointer>

class QQuickWindow;

namespace skiffline {

class DesktopNotifier;
class TrayIcon;

// Where the program goes when its window is closed: into the tray, receiving, while the desktop
// shows its tray icon (the first time, a notice says so); out, as a program without a tray
// does. "Show" brings the window back, "Quit" ends the run.
class Background : public QObject {
  Q_OBJECT

 public:
  Background(QQuickWindow* window, TrayIcon* tray, std::shared_ptr<DesktopNotifier> notifier,
             QObject* parent = nullptr);

  // Brings the window up, in front.
  void showWindow();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QQuickWindow> _window;
  TrayIcon* _tray;
  std::shared_ptr<DesktopNotifier> _notifier;
  bool _toldOnce = false;
};

// The notice given the first time the window goes into the tray.
inline constexpr const char* kStillReceivingNotice =
    "Skiffline is still receiving files. Quit it from its icon in the tray.";

}  // namespace skiffline
