#include "app/probe/ui_probe.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include <QtQml/qqml.h>
#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QMimeData>
#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "app/probe/probe_items.hpp"
#include "app/probe/screen_state.hpp"
#include "app/probe/share_probe.hpp"
#include "controller/skiffline_controller.hpp"

namespace skiffline {
namespace {

using probe_items::itemNamed;
using probe_items::itemsNamed;

// The row of the nearest ancestor delegate named `entryName`, or -1.
int rowOfAncestor(QQuickItem* item, const QString& entryName) {
  // Starts at the parent, so the item itself is not considered. Ancestors with other names are
  // passed over: from a link in a file entry the walk can go on past "transferFileEntry" to the
  // enclosing "transferEntry".
  for (QQuickItem* entry = item->parentItem(); entry != nullptr; entry = entry->parentItem()) {
    if (entry->objectName() == entryName) return entry->property("entryIndex").toInt();
  }
  return -1;
}

// The address in base 16, without a prefix. As text it survives JSON readers that keep numbers as
// doubles, which are exact only up to 2^53.
QString identityOf(const void* object) {
  return QString::number(reinterpret_cast<quintptr>(object), 16);
}

// The answer for a command that could not be carried out. drop, dropHeader and typeText can also
// answer "ok" false without an "error", when the events were sent but did not have the expected
// effect.
QJsonObject failure(const QString& error) {
  return {{"ok", false}, {"error", error}};
}

// A press and release at the item's centre, delivered like the platform's own events.
void clickAt(QQuickWindow* window, QQuickItem* item) {
  // The window finds the receiver by position, so an item lying over this point would get the
  // click instead, just as with a real mouse. An unscaled item of 100 by 40 at (10, 20) in the
  // scene is clicked at (60, 40).
  const QPointF scene = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  const QPointF global = window->mapToGlobal(scene);
  QMouseEvent press(QEvent::MouseButtonPress, scene, scene, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  // The last button argument is the state after the event: the press reports the left button as
  // held, the release reports none.
  QMouseEvent release(QEvent::MouseButtonRelease, scene, scene, global, Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
}

}  // namespace

// The controller is kept by reference and must outlive the returned probe. The window may go
// first, as the probe holds it in a QPointer.
std::unique_ptr<UiProbe> UiProbe::fromEnvironment(QQuickWindow* window,
                                                  const SkifflineController& controller) {
  const QString path = qEnvironmentVariable(kUiProbeVariable);
  // An unset variable and an empty one look the same here, and both mean no probe.
  if (path.isEmpty()) return nullptr;
  auto probe = std::make_unique<UiProbe>(window, controller, path);
  QString error;
  if (!probe->listen(&error)) {
    std::cerr << "Skiffline: the test probe cannot listen on " << path.toStdString() << ": "
              << error.toStdString() << std::endl;
    return nullptr;
  }
  return probe;
}

// The server is a child of the probe and is deleted with it. Nothing listens until listen is
// called.
UiProbe::UiProbe(QQuickWindow* window, const SkifflineController& controller,
                 const QString& socketPath)
    : _window(window),
      _controller(controller),
      _socketPath(socketPath),
      _server(new QLocalServer(this)) {}

UiProbe::~UiProbe() {
  // Stops taking connections before the QObject base class deletes the server and, with it, the
  // sockets it created.
  _server->close();
}

// `error` must not be null, as it is written without a check on failure.
bool UiProbe::listen(QString* error) {
  // On Unix a socket file left behind by a crashed process would make listen fail because the
  // address is in use. The path must therefore belong to this process alone.
  QLocalServer::removeServer(_socketPath);
  // Admits only the user running the app. The option has to be set before listen to have an
  // effect.
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!_server->listen(_socketPath)) {
    *error = _server->errorString();
    return false;
  }
  // Connecting after listen loses nothing: newConnection is emitted from the event loop, which
  // does not run between the two calls.
  connect(_server, &QLocalServer::newConnection, this, &UiProbe::acceptConnections);
  return true;
}

void UiProbe::acceptConnections() {
  // One signal may stand for several waiting connections, so they are taken until none is left.
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readCommands(socket); });
    // Deletion is put off because the socket is still emitting its own signal at this point.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void UiProbe::readCommands(QLocalSocket* socket) {
  // A line counts once its newline has arrived; until then its start stays buffered. "du" followed
  // by "mp\n" makes one "dump", while one arrival with two full lines makes two commands, answered
  // in order.
  while (socket->canReadLine()) {
    const QByteArray line = socket->readLine().trimmed();
    // Blank lines get no answer, so a test that counts answers must not count them.
    if (line.isEmpty()) continue;
    // Compact JSON has no raw newline, and newlines inside strings are escaped, so the newline
    // added here marks the end of the answer.
    socket->write(QJsonDocument(handle(line)).toJson(QJsonDocument::Compact) + '\n');
    // The answer to "close" must be out before the event loop ends.
    if (line == "close") socket->flush();
  }
}

QJsonObject UiProbe::handle(const QByteArray& line) {
  if (!_window) return failure("no window");
  const auto words = QString::fromUtf8(line).split(' ', Qt::SkipEmptyParts);
  const QString command = words.value(0);
  if (command == "dump") return {{"ok", true}, {"state", dump()}};
  if (command == "click-refresh") return click("refreshButton", {});
  if (command == "click-visit" && words.size() == 2)
    return click("visitDeviceLink", {{"deviceEntry", words[1].toInt()}});
  if (command == "click-send" && words.size() == 2)
    return click("sendFilesLink", {{"deviceEntry", words[1].toInt()}});
  if (command == "drop" && words.size() >= 3) return drop(words[1].toInt(), words.mid(2));
  if (command == "drag-over" && words.size() >= 3) return dragOver(words[1].toInt(), words.mid(2));
  if (command == "click-start-at-login") return click("startAtLoginSwitch", {});
  if (command == "click-ask") return click("askBeforeReceivingSwitch", {});
  if (command == "click-trust" && words.size() == 2)
    return click("offerTrustButton", {{"offerCard", words[1].toInt()}});
  if (command == "click-accept" && words.size() == 2)
    return click("offerAcceptButton", {{"offerCard", words[1].toInt()}});
  if (command == "click-decline" && words.size() == 2)
    return click("offerDeclineButton", {{"offerCard", words[1].toInt()}});
  if (command == "click-send-text" && words.size() == 2)
    return click("sendTextLink", {{"deviceEntry", words[1].toInt()}});
  if (command == "type-text" && words.size() >= 2) return typeText(words.mid(1).join(' '));
  if (command == "click-send-text-button") return click("sendTextButton", {});
  if (command == "click-add-device") return click("addDeviceHeaderButton", {});
  if (command == "click-hint-add-device") return click("nobodyHeardAddDeviceButton", {});
  if (command == "type-address" && words.size() == 2)
    return typeText(words[1], QStringLiteral("addDeviceAddressField"));
  if (command == "click-add-device-button") return click("addDeviceButton", {});
  if (command == "click-add-device-cancel") return click("addDeviceCancelButton", {});
  // Any control by its objectName, and typing into any field: for the settings view.
  if (command == "click-named" && words.size() == 2) return click(words[1], {});
  if (command == "type-into" && words.size() >= 3)
    return typeInto(words[1], words.mid(2).join(' '));
  if (command == "click-copy" && words.size() == 2)
    return click("textMessageCopyButton", {{"transferEntry", words[1].toInt()}});
  if (command == "click-cancel" && words.size() == 2)
    return click("transferCancelButton", {{"transferEntry", words[1].toInt()}});
  if (command == "click-open-folder" && words.size() == 3) {
    return click("openFolderLink",
                 {{"transferEntry", words[1].toInt()}, {"transferFileEntry", words[2].toInt()}});
  }
  if (command == "share" && words.size() >= 2) return shareChosen(_window, words.mid(1));
  if (command == "drop-header" && words.size() >= 2) return dropHeader(words.mid(1));
  if (command == "click-stop-sharing") return click("stopSharingButton", {});
  if (command == "click-browser-accept" && words.size() == 2)
    return click("browserAcceptButton", {{"browserRequest", words[1].toInt()}});
  if (command == "click-browser-decline" && words.size() == 2)
    return click("browserDeclineButton", {{"browserRequest", words[1].toInt()}});
  if (command == "close") {
    // After the answer is out, as a click on the window's close button would.
    QMetaObject::invokeMethod(_window, &QWindow::close, Qt::QueuedConnection);
    return {{"ok", true}};
  }
  if (command == "resize" && words.size() == 3) {
    _window->resize(words[1].toInt(), words[2].toInt());
    return {{"ok", true}};
  }
  if (command == "screenshot" && words.size() == 2) {
    const QImage image = _window->grabWindow();
    if (image.isNull() || !image.save(words[1], "PNG")) return failure("cannot save screenshot");
    return {{"ok", true}, {"width", image.width()}, {"height", image.height()}};
  }
  return failure("unknown command: " + QString::fromUtf8(line));
}

// The settings view while it is open: its fields and switches as they show now.
QJsonObject UiProbe::dump() const {
  return screenState(_window, identityOf(&_controller));
}

// A drag from outside carrying file URLs, entering the entry's drop area and let go there, as
// a file manager's drag and drop delivers it.
QJsonObject UiProbe::drop(int row, const QStringList& paths) {
  // The events hold just a pointer to this data, so it has to live until the drop has been
  // delivered.
  QMimeData data;
  const auto at = dragInto(row, paths, data);
  if (!at) return failure("no device entry at row " + QString::number(row));
  QDropEvent dropped(*at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(_window, &dropped);
  // A drop event starts out ignored, so "ok" is true only if its receiver accepted it.
  return {{"ok", dropped.isAccepted()}};
}

// Drags the files over the entry at `row` and out again, telling how the entry looked
// meanwhile.
QJsonObject UiProbe::dragOver(int row, const QStringList& paths) {
  QMimeData data;
  if (!dragInto(row, paths, data)) return failure("no device entry at row " + QString::number(row));
  // Must be taken between the enter and the leave, while the drag is still over the entry.
  const QJsonObject during = dump();
  // Ends the drag without a drop, so the next command does not start with files still hovering.
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(_window, &leave);
  return {{"ok", true}, {"during", during}};
}

std::optional<QPoint> UiProbe::dragInto(int row, const QStringList& paths, QMimeData& data) {
  QQuickItem* target = nullptr;
  // Each entry has a drop area of the same name, so the row of the enclosing delegate decides.
  // Without a match the target stays null, and dragOnto turns that into an empty result.
  for (QQuickItem* area : itemsNamed(_window->contentItem(), "deviceDropArea")) {
    if (rowOfAncestor(area, "deviceEntry") == row) target = area;
  }
  return dragOnto(target, paths, data);
}

// Drops files on the header row, which shares them.
QJsonObject UiProbe::dropHeader(const QStringList& paths) {
  QMimeData data;
  const auto at = dragOnto(itemNamed(_window->contentItem(), "headerDropArea"), paths, data);
  if (!at) return failure("no header drop area");
  QDropEvent dropped(*at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(_window, &dropped);
  return {{"ok", dropped.isAccepted()}};
}

std::optional<QPoint> UiProbe::dragOnto(QQuickItem* target, const QStringList& paths,
                                        QMimeData& data) {
  // Returns before any event is sent, so a failed lookup leaves no drag under way.
  if (target == nullptr) return std::nullopt;
  QList<QUrl> urls;
  // fromLocalFile escapes characters such as '#', which would otherwise start a URL fragment.
  for (const auto& path : paths) urls.append(QUrl::fromLocalFile(path));
  data.setUrls(urls);
  // Drag events here take whole pixels, so a centre at 50.5 becomes 51. The point is returned so
  // that the drop lands exactly where the drag was.
  const QPoint at =
      target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(_window, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(_window, &move);
  return at;
}

// Types into the message field of the open "Send Text" dialog, one key event per character.
QJsonObject UiProbe::typeText(const QString& text, const QString& fieldName) {
  return typeInto(fieldName, text);
}

// Types into the visible field of that name, after what it holds is selected (so it is
// replaced), one key event per character.
QJsonObject UiProbe::typeInto(const QString& name, const QString& text) {
  QQuickItem* field = itemNamed(_window->contentItem(), name);
  if (field == nullptr || !field->isVisible()) return failure("no field " + name);
  QMetaObject::invokeMethod(field, "selectAll");
  field->forceActiveFocus();
  for (const QChar character : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
    QCoreApplication::sendEvent(_window, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
    QCoreApplication::sendEvent(_window, &release);
  }
  const auto typed = field->property("text").toString();
  return {{"ok", typed.endsWith(text)}, {"text", typed}};
}

// "ok" means that the press and release were sent, not that the item reacted; a disabled item is
// not refused here.
QJsonObject UiProbe::click(const QString& objectName, const std::vector<Within>& within) {
  QQuickItem* target = nullptr;
  for (QQuickItem* item : itemsNamed(_window->contentItem(), objectName)) {
    // Hidden items may share the name, for instance in a row where the link is not offered, and a
    // click there would hit something else.
    if (!item->isVisible()) continue;
    // The item of a given row: its delegate is the nearest ancestor with that name.
    const bool inRows = std::all_of(within.begin(), within.end(), [item](const Within& row) {
      return rowOfAncestor(item, row.first) == row.second;
    });
    if (!inRows) continue;
    target = item;
    break;
  }
  if (target == nullptr) return failure("nothing to click: " + objectName);
  clickAt(_window, target);
  return {{"ok", true}};
}

}  // namespace skiffline
