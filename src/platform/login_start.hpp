#pragma once

#include <QObject>
#include <QString>

namespace skiffline {

// The "Start at login" switch: an entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by default), which desktops that follow the
// freedesktop autostart rule run at login. The program it starts opens no window, only its
// tray icon.
class LoginStart : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  explicit LoginStart(QObject* parent = nullptr);

  // Whether an entry of ours is there and not switched off (Hidden=true, as desktops' own
  // settings write it).
  bool enabled() const;
  // Writes or removes the entry; what went wrong is in error(), and enabled() stays the truth.
  void setEnabled(bool enabled);
  // Why the last change failed, in one line; empty when it did not.
  QString error() const { return _error; }

  // The entry's path, whatever the desktop.
  static QString entryPath();
  // What the entry holds: it starts the installed program hidden.
  static QByteArray entryText();

 signals:
  void enabledChanged();
  void errorChanged();

 private:
  void setError(const QString& error);

  QString _error;
};

}  // namespace skiffline
