#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace skiffline {
namespace {

constexpr const char* kLockName = "skiffline-window.lock";
constexpr const char* kSocketName = "skiffline-window.socket";
// A first copy may still be making its socket when a second one knocks.
constexpr int kAskPatienceMs = 5000;
constexpr int kRetryMs = 100;
const QByteArray kShow = "show\n";
const QByteArray kKnock = "knock\n";
const QByteArray kDone = "ok\n";

QString runtimeFolder(QString folder) {
  if (!folder.isEmpty()) return folder;
  const auto runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime;
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent) {
  const QDir runtime(runtimeFolder(std::move(folder)));
  _lockPath = runtime.filePath(QString::fromLatin1(kLockName));
  _socketPath = runtime.filePath(QString::fromLatin1(kSocketName));
}

SingleInstance::~SingleInstance() {
  if (_lock >= 0) ::close(_lock);
}

bool SingleInstance::claim() {
  _lock = ::open(QFile::encodeName(_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (_lock < 0) return true;
  if (::flock(_lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(_lock);
    _lock = -1;
    return false;
  }
  // Holding the lock, any socket left there is a dead copy's.
  QLocalServer::removeServer(_socketPath);
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
  _server->listen(_socketPath);
  return true;
}

void SingleInstance::answer() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) return;
      const auto line = socket->readLine();
      if (line == kShow) emit showRequested();
      socket->write(kDone);
      socket->disconnectFromServer();
    });
  }
}

bool SingleInstance::askFirstCopy(bool show) {
  const QDeadlineTimer deadline(kAskPatienceMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(_socketPath);
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      socket.write(show ? kShow : kKnock);
      socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
      while (!socket.canReadLine() &&
             socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      }
      return socket.canReadLine() && socket.readLine() == kDone;
    }
    QThread::msleep(kRetryMs);
  }
  return false;
}

}  // namespace skiffline
