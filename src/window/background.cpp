#include "window/background.hpp"

#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QQuickWindow>

#include "platform/desktop_notifier.hpp"
#include "platform/tray_icon.hpp"

namespace skiffline {

Background::Background(QQuickWindow* window, TrayIcon* tray,
                       std::shared_ptr<DesktopNotifier> notifier, QObject* parent)
    : QObject(parent), _window(window), _tray(tray), _notifier(std::move(notifier)) {
  _window->installEventFilter(this);
  connect(_tray, &TrayIcon::showRequested, this, &Background::showWindow);
  // Ends the event loop; main then stops the core, which cuts the uploads under way.
  connect(_tray, &TrayIcon::quitRequested, this, [] { QCoreApplication::exit(0); });
}

void Background::showWindow() {
  if (_window == nullptr) return;
  _window->show();
  _window->raise();
  _window->requestActivate();
}

bool Background::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _window || event->type() != QEvent::Close) return false;
  if (!_tray->shown()) {
    // No tray to come back from: closing ends the program, as it always has.
    QCoreApplication::exit(0);
    return false;
  }
  event->ignore();
  _window->hide();
  if (!std::exchange(_toldOnce, true)) _notifier->notify(kStillReceivingNotice);
  return true;
}

}  // namespace skiffline
