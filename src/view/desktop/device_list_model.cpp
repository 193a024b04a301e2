#include "view/desktop/device_list_model.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "controller/skiffline_controller.hpp"
#include "platform/url_opener.hpp"
#include "view/desktop/gui_handoff.hpp"

namespace skiffline {
namespace {

constexpr std::string_view kDevicePageScheme = "https://";
constexpr std::string_view kDevicePagePortAndPath = ":1180/desktop/";

QString fromStd(const std::string& text) {
  return QString::fromStdString(text);
}

// Only what an entry shows decides whether its row changed.
bool sameEntry(const Device& a, const Device& b) {
  return a.alias == b.alias && a.ip == b.ip && a.deviceType == b.deviceType;
}

}  // namespace

// The core thread's side of the model: `id` is touched only there; `handoff` carries the
// changes to the GUI thread.
struct DeviceListModel::Subscription {
  std::optional<ObservableList<Device>::ObserverId> id;
  std::shared_ptr<GuiHandoff<DeviceChanges>> handoff;
};

std::string devicePageUrl(const Device& device) {
  return std::string(kDevicePageScheme) + device.ip + std::string(kDevicePagePortAndPath);
}

DeviceListModel::DeviceListModel(std::shared_ptr<SkifflineController> controller,
                                 std::shared_ptr<UrlOpener> urlOpener, const std::string& alias,
                                 boost::asio::any_io_executor core, QObject* parent)
    : QAbstractListModel(parent),
      _alias(fromStd(alias)),
      _controller(std::move(controller)),
      _urlOpener(std::move(urlOpener)),
      _core(std::move(core)),
      _subscription(std::make_shared<Subscription>()) {
  // The observer runs on the core thread, in the turn that changed the list: each change goes
  // as it is, with the one device it is about. A burst of changes (a flood of datagrams, say)
  // waits as one batch for the GUI thread, a device's changes taken together.
  _subscription->handoff = GuiHandoff<DeviceChanges>::to(this, &DeviceListModel::apply);
  boost::asio::post(_core, [controller = _controller, subscription = _subscription] {
    auto& list = controller->devices();
    subscription->id = list.observe([subscription](const ObservableList<Device>::Change& change) {
      DeviceChanges changes;
      if (change.kind == RowChangeKind::removed) {
        changes.removed(change.key);
      } else if (change.kind == RowChangeKind::added) {
        changes.added(change.key, *change.item);
      } else {
        changes.changed(change.key, *change.item);
      }
      subscription->handoff->put(std::move(changes));
    });
    // A screen built after devices were heard starts from the current list.
    DeviceChanges current;
    for (std::size_t i = 0; i < list.size(); ++i) current.added(list.keyAt(i), list[i]);
    if (!current.empty()) subscription->handoff->put(std::move(current));
  });
}

DeviceListModel::~DeviceListModel() {
  boost::asio::post(_core, [controller = _controller, subscription = _subscription] {
    if (subscription->id) controller->devices().unobserve(*subscription->id);
  });
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& device = _devices[static_cast<std::size_t>(index.row())].device;
  switch (role) {
    case AliasRole:
      return fromStd(device.alias);
    case IpRole:
      return fromStd(device.ip);
    case DeviceTypeRole:
      // The wire name ("mobile", "desktop", ...): the screen picks the icon by it.
      return QString::fromLatin1(enumName(device.deviceType));
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
  return {{AliasRole, "alias"}, {IpRole, "ip"}, {DeviceTypeRole, "deviceType"}};
}

void DeviceListModel::refresh() {
  _controller->refresh();
}

void DeviceListModel::visitDevice(int row) {
  if (row < 0 || row >= count()) return;
  // The outcome is not shown: a browser that cannot be opened simply does not appear.
  _urlOpener->openUrl(devicePageUrl(_devices[static_cast<std::size_t>(row)].device));
}

void DeviceListModel::sendFiles(int row, const QList<QUrl>& urls) {
  if (row < 0 || row >= count()) return;
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  auto target = sendTargetOf(_devices[static_cast<std::size_t>(row)].device);
  if (paths.empty() || !target) return;
  _controller->sendFiles(std::move(*target), std::move(paths));
}

void DeviceListModel::sendText(int row, const QString& text) {
  if (row < 0 || row >= count()) return;
  auto target = sendTargetOf(_devices[static_cast<std::size_t>(row)].device);
  if (target) _controller->sendText(std::move(*target), text.toStdString());
}

// Each change touches its own row: a re-announcement updates one row in place (and tells the
// screen only when what the row shows changed), so the scroll position and the delegates stay.
void DeviceListModel::apply(DeviceChanges changes) {
  const auto before = _devices.size();
  changes.forEach([this](DeviceChanges::Change& change) {
    const auto found = _rowOf.find(change.id);
    switch (change.kind) {
      case RowChangeKind::added:
      case RowChangeKind::changed:
        if (found == _rowOf.end()) {
          insertRow(change.id, std::move(change.values));
        } else {
          changeRow(found->second, std::move(change.values));
        }
        break;
      case RowChangeKind::removed:
        if (found != _rowOf.end()) removeRow(found->second);
        break;
    }
  });
  if (_devices.size() != before) emit countChanged();
}

void DeviceListModel::insertRow(std::uint64_t key, Device device) {
  const auto at = static_cast<int>(_devices.size());
  beginInsertRows({}, at, at);
  _rowOf.emplace(key, _devices.size());
  _devices.push_back(Row{key, std::move(device)});
  endInsertRows();
}

void DeviceListModel::changeRow(std::size_t row, Device device) {
  const bool shown = !sameEntry(_devices[row].device, device);
  _devices[row].device = std::move(device);
  if (!shown) return;
  const auto at = index(static_cast<int>(row));
  emit dataChanged(at, at, {AliasRole, IpRole, DeviceTypeRole});
}

void DeviceListModel::removeRow(std::size_t row) {
  const auto at = static_cast<int>(row);
  beginRemoveRows({}, at, at);
  _rowOf.erase(_devices[row].key);
  _devices.erase(_devices.begin() + at);
  // The rows after it moved up by one.
  for (auto i = row; i < _devices.size(); ++i) _rowOf[_devices[i].key] = i;
  endRemoveRows();
}

}  // namespace skiffline
