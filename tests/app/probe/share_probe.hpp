#pragma once

#include <QJsonObject>
#include <QStringList>

class QQuickItem;
class QQuickWindow;

// The probe's view of sharing with browsers: what the share card shows, and the start of a
// sharing as "Share Files" makes it once its file dialog (the platform's) has chosen.
namespace skiffline {

// The card: links, the QR code as drawn (modules, pixels per module), the waiting browsers by
// row of the questions, the accepted ones, "Stop Sharing", the error line, the header's drop
// highlight.
QJsonObject shareState(QQuickItem* root);

// Shares `paths` as the dialog's choice is shared.
QJsonObject shareChosen(QQuickWindow* window, const QStringList& paths);

}  // namespace skiffline
