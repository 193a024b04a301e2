#pragma once

#include <QJsonObject>
#include <QString>

class QQuickWindow;

// The probe's view of what the screen shows: the window, the header, the nearby devices, the
// offers, the share card, the transfers, in one JSON object for the "dump" command.
namespace skiffline {

// `controller` names the controller the screen was built on.
QJsonObject screenState(QQuickWindow* window, const QString& controller);

}  // namespace skiffline
