#pragma once

#include <memory>

#include <QObject>
#include <QString>

namespace skiffline {

class GuiInbox;

class SkifflineController;

// "Add a Device…": a device on another subnet or behind a VPN, named by its address, reached
// by the controller and listed like a heard one. Tells the dialog while it is being reached,
// and why it could not be.
class AddDeviceModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString added READ added NOTIFY changed)

 public:
  explicit AddDeviceModel(std::shared_ptr<SkifflineController> controller,
                          QObject* parent = nullptr);

  bool busy() const { return _busy; }
  QString error() const { return _error; }
  // The alias of the device added last; empty before.
  QString added() const { return _added; }

  // Reaches the device at `address` ("10.0.0.5", "10.0.0.5:53318"); an address that is not
  // IPv4 with an optional port is refused at once.
  Q_INVOKABLE void add(const QString& address);
  // Forgets what the last attempt said (the dialog opens anew).
  Q_INVOKABLE void reset();

 signals:
  void changed();
  // The device at the address answered and is listed.
  void deviceAdded(const QString& alias);

 private:
  void ended(const QString& alias, const QString& error);

  std::shared_ptr<SkifflineController> _controller;
  // How the core thread reaches this model: what it posts runs here, and not once it is gone.
  std::shared_ptr<GuiInbox> _inbox;
  bool _busy = false;
  QString _error;
  QString _added;
};

}  // namespace skiffline
