#include "view/desktop/device_list_model.hpp"

#include <algorithm>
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

// What the core thread and the GUI thread share. `id` and `copyScheduled` are touched only on
// the core thread; `handoff` carries the copies between the two.
struct DeviceListModel::Subscription {
  std::optional<ObservableList<Device>::ObserverId> id;
  bool copyScheduled = false;
  std::shared_ptr<GuiHandoff<std::vector<Device>>> handoff;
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
  // The observer runs on the core thread. A burst of changes (a flood of datagrams, say) is
  // copied once, after the changes already queued on the core, and at most one copy waits for
  // the GUI thread.
  _subscription->handoff =
      GuiHandoff<std::vector<Device>>::to(this, &DeviceListModel::applySnapshot);
  auto observer = [core = _core, controller = _controller,
                   subscription = _subscription](const std::vector<Device>&) {
    if (subscription->copyScheduled) return;
    subscription->copyScheduled = true;
    boost::asio::post(core, [controller, subscription] {
      subscription->copyScheduled = false;
      subscription->handoff->put(controller->devices().items());
    });
  };
  boost::asio::post(_core, [controller = _controller, subscription = _subscription,
                            observer = std::move(observer)] {
    auto& list = controller->devices();
    subscription->id = list.observe(observer);
    // A screen built after devices were heard starts from the current list.
    observer(list.items());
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
  const auto& device = _devices[static_cast<std::size_t>(index.row())];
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
  _urlOpener->openUrl(devicePageUrl(_devices[static_cast<std::size_t>(row)]));
}

void DeviceListModel::sendFiles(int row, const QList<QUrl>& urls) {
  if (row < 0 || row >= count()) return;
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  auto target = sendTargetOf(_devices[static_cast<std::size_t>(row)]);
  if (paths.empty() || !target) return;
  _controller->sendFiles(std::move(*target), std::move(paths));
}

void DeviceListModel::sendText(int row, const QString& text) {
  if (row < 0 || row >= count()) return;
  auto target = sendTargetOf(_devices[static_cast<std::size_t>(row)]);
  if (target) _controller->sendText(std::move(*target), text.toStdString());
}

void DeviceListModel::applySnapshot(std::vector<Device> devices) {
  // Most changes are a re-announcement replacing an entry in place; updating just those
  // rows keeps the scroll position and the delegates. Anything else rebuilds the list.
  if (devices.size() == _devices.size()) {
    for (std::size_t row = 0; row < devices.size(); ++row) {
      const bool changed = !sameEntry(devices[row], _devices[row]);
      _devices[row] = std::move(devices[row]);
      if (changed) {
        const auto at = index(static_cast<int>(row));
        emit dataChanged(at, at, {AliasRole, IpRole, DeviceTypeRole});
      }
    }
    return;
  }
  // A newly heard device is appended at the end: insert its rows without a rebuild.
  const bool appended = devices.size() > _devices.size() &&
                        std::equal(_devices.begin(), _devices.end(), devices.begin(), sameEntry);
  if (appended) {
    const auto first = static_cast<int>(_devices.size());
    beginInsertRows({}, first, static_cast<int>(devices.size()) - 1);
    _devices = std::move(devices);
    endInsertRows();
    emit countChanged();
    return;
  }
  beginResetModel();
  _devices = std::move(devices);
  endResetModel();
  emit countChanged();
}

}  // namespace skiffline
