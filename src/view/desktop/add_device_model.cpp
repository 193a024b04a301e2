#include "view/desktop/add_device_model.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "client/address_target.hpp"
#include "controller/skiffline_controller.hpp"
#include "view/desktop/gui_handoff.hpp"

namespace skiffline {
namespace {

bool isIpv4(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(text, ec);
  return !ec;
}

}  // namespace

AddDeviceModel::AddDeviceModel(std::shared_ptr<SkifflineController> controller, QObject* parent)
    : QObject(parent), _controller(std::move(controller)), _inbox(GuiInbox::of(this)) {}

void AddDeviceModel::add(const QString& address) {
  if (_busy) return;
  const auto target = addressTarget(address.trimmed().toStdString());
  if (!target || !isIpv4(target->address)) {
    _error = QStringLiteral("Type an IPv4 address, with a port after a colon if it is not 53317: "
                            "192.168.2.20 or 10.8.0.5:53318.");
    emit changed();
    return;
  }
  _busy = true;
  _error.clear();
  emit changed();
  _controller->addDeviceByAddress(
      *target, [this, inbox = _inbox](const Device& device, const std::string& error) {
        // On the core thread: the model hears of it on its own, if it is still there.
        const auto alias = QString::fromStdString(device.alias);
        const auto why = QString::fromStdString(error);
        inbox->post([this, alias, why] { ended(alias, why); });
      });
}

void AddDeviceModel::reset() {
  if (_busy) return;
  _error.clear();
  emit changed();
}

void AddDeviceModel::ended(const QString& alias, const QString& error) {
  _busy = false;
  _error = error;
  if (error.isEmpty()) _added = alias;
  emit changed();
  if (error.isEmpty()) emit deviceAdded(alias);
}

}  // namespace skiffline
