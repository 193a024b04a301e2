#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

class QLocalServer;
class QMimeData;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;

namespace skiffline {

class SkifflineController;

// Environment variable naming the Unix socket on which the probe listens.
inline constexpr const char* kUiProbeVariable = "SKIFFLINE_UI_PROBE";

// A remote control for whole-process tests, linked into the test build of the app only: it
// answers line commands on a local socket with one JSON line each, reading the screen
// through the QML item tree (objectName) and acting through real mouse events, as a user
// would.
//
//   dump                 visible state: alias, Refresh, spinner, entries, the file dialog,
//                        transfers, window, controller
//   click-refresh        clicks "Refresh"
//   click-visit <row>    clicks "Visit Device" of the entry at <row>
//   click-send <row>     clicks "Send Files" of the entry at <row>, which opens the file dialog
//   click-cancel <row>   clicks "Cancel" of the transfer at <row>
//   drop <row> <path>... drops those files and folders on the device entry at <row>
//   drag-over <row> <path>...  drags them over that entry and away; "during" is the dump then
//   click-start-at-login clicks the "Start at login" switch
//   click-ask            clicks the switch "Ask before receiving"
//   click-accept <row>   clicks "Accept" on the offer card at <row>; click-decline <row> too
//   click-send-text <row>  clicks "Send Text" of the entry at <row>, which opens its dialog
//   type-text <text>     types <text> into that dialog's message field
//   click-send-text-button  clicks the dialog's "Send"
//   click-add-device     clicks "Add a Device…" in the header, which opens its dialog;
//                        click-hint-add-device clicks the one of the nobody-heard hint
//   type-address <text>  types <text> into that dialog's address field
//   click-add-device-button  clicks the dialog's "Add"; click-add-device-cancel its "Cancel"
//   click-copy <row>     clicks "Copy" of the text message of the transfer at <row>
//   click-open-folder <transfer row> <file row>   clicks "Open Folder" of that file
//   share <path>...      shares those files and folders, as the "Share Files" dialog does
//   drop-header <path>...  drops them on the header row, which shares them
//   click-stop-sharing   clicks "Stop Sharing" on the share card
//   click-browser-accept <row>  clicks "Accept" of the browser waiting at that row of the
//                        questions; click-browser-decline <row> too
//   resize <w> <h>       resizes the window
//   close                closes the window, as its close button does
//   screenshot <path>    saves what the window shows as PNG
class UiProbe : public QObject {
  Q_OBJECT

 public:
  // The probe on the socket SKIFFLINE_UI_PROBE names; null when it is unset. A probe that
  // cannot listen is reported on stderr and also null: it must not keep the app from running.
  static std::unique_ptr<UiProbe> fromEnvironment(QQuickWindow* window,
                                                  const SkifflineController& controller);

  UiProbe(QQuickWindow* window, const SkifflineController& controller, const QString& socketPath);
  ~UiProbe() override;
  bool listen(QString* error);

 private:
  void acceptConnections();
  void readCommands(QLocalSocket* socket);
  QJsonObject handle(const QByteArray& line);
  QJsonObject dump() const;
  // Drops files on the device entry at `row`.
  QJsonObject drop(int row, const QStringList& paths);
  QJsonObject dragOver(int row, const QStringList& paths);
  // Drags files into the drop area of the entry at `row`: where, or none without that entry.
  std::optional<QPoint> dragInto(int row, const QStringList& paths, QMimeData& data);
  // Drags files into `target` (none: nowhere): where.
  std::optional<QPoint> dragOnto(QQuickItem* target, const QStringList& paths, QMimeData& data);
  QJsonObject dropHeader(const QStringList& paths);
  QJsonObject typeText(const QString& text, const QString& fieldName = "sendTextField");
  QJsonObject typeInto(const QString& name, const QString& text);
  // A delegate name and the row it must show.
  using Within = std::pair<QString, int>;
  // Clicks the visible item `objectName` that lies in the given rows of the given delegates.
  QJsonObject click(const QString& objectName, const std::vector<Within>& within);

  QPointer<QQuickWindow> _window;
  const SkifflineController& _controller;
  QString _socketPath;
  QLocalServer* _server = nullptr;
};

}  // namespace skiffline
