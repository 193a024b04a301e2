#pragma once

#include <chrono>
#include <exception>
#include <memory>

#include <QObject>
#include <QString>

namespace skiffline {

class GuiInbox;

// How long no device may have been heard, while this device announces itself, before the
// window says what to check.
inline constexpr std::chrono::milliseconds kNobodyHeardAfter{30000};

// How the core's start went, as the window tells it: starting, serving (the server answers and
// discovery runs), or failed, with the cause and what to do in words.
class ServerStatusModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool serving READ serving NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QString cause READ cause NOTIFY changed)
  Q_PROPERTY(QString remedy READ remedy NOTIFY changed)
  Q_PROPERTY(int nobodyHeardAfterMs READ nobodyHeardAfterMs CONSTANT)

 public:
  explicit ServerStatusModel(std::chrono::milliseconds nobodyHeardAfter = kNobodyHeardAfter,
                             QObject* parent = nullptr);

  bool serving() const { return _serving; }
  bool failed() const { return !_cause.isEmpty(); }
  QString cause() const { return _cause; }
  QString remedy() const { return _remedy; }
  int nobodyHeardAfterMs() const { return static_cast<int>(_nobodyHeardAfter.count()); }

  // The start's outcome, from any thread (the core's report); the window hears it on its own.
  void startEnded(std::exception_ptr failure, std::uint16_t port);

 signals:
  void changed();

 private:
  std::chrono::milliseconds _nobodyHeardAfter;
  bool _serving = false;
  QString _cause;
  QString _remedy;
  // How the core thread reaches this model: what it posts runs here, and not once it is gone.
  std::shared_ptr<GuiInbox> _inbox;
};

}  // namespace skiffline
