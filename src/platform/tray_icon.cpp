#include "platform/tray_icon.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace skiffline {
namespace {

constexpr const char* kIconName = "skiffline";
// Where the desktop's icon theme has no icon of ours (a build not installed), the window's.
constexpr const char* kFallbackIcon = ":/skiffline/view/desktop/icons/device-desktop.png";

QIcon trayIcon() {
  return QIcon::fromTheme(QString::fromLatin1(kIconName),
                          QIcon(QString::fromLatin1(kFallbackIcon)));
}

}  // namespace

TrayIcon::TrayIcon(const QString& alias, QObject* parent)
    : QObject(parent), _menu(new QMenu), _icon(new QSystemTrayIcon(trayIcon(), this)) {
  connect(_menu->addAction(QStringLiteral("Show")), &QAction::triggered, this,
          &TrayIcon::showRequested);
  // The alias is what peers see this device as: shown, never acted on.
  auto* name = _menu->addAction(alias);
  name->setEnabled(false);
  _menu->addSeparator();
  connect(_menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this,
          &TrayIcon::quitRequested);
  _icon->setContextMenu(_menu);
  _icon->setToolTip(QStringLiteral("Skiffline: ") + alias);
  connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
      emit showRequested();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) _icon->show();
}

TrayIcon::~TrayIcon() {
  // The menu has no parent: a widget cannot be the child of a plain object.
  delete _menu;
}

bool TrayIcon::shown() const {
  return _icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace skiffline
