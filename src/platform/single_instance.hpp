#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace skiffline {

// One window program per user: the first copy holds a lock in the user's runtime folder and
// listens on a socket beside it; a later copy finds the lock taken, asks the first through the
// socket to bring its window forward (out of the tray too) and ends. The terminal commands and
// --headless never come here.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // In `folder` (empty: $XDG_RUNTIME_DIR, else Qt's runtime folder for this user).
  explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this is the first copy: it then holds the lock for the rest of its run and
  // listens for later copies. False when another copy holds it. A lock that cannot be made
  // at all (no runtime folder) counts as first: one copy too many beats no window.
  bool claim();
  // Asks the first copy to show its window (with `show`; else only tells it someone knocked);
  // true once it has said so. Waits a few seconds at most, for a first copy still starting.
  bool askFirstCopy(bool show);

 signals:
  // A later copy asked for the window.
  void showRequested();

 private:
  void answer();

  QString _lockPath;
  QString _socketPath;
  int _lock = -1;
  QLocalServer* _server = nullptr;
};

}  // namespace skiffline
