#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QUrl>
#include <boost/asio/any_io_executor.hpp>

#include "model/device.hpp"
#include "util/row_changes.hpp"

namespace skiffline {

class SkifflineController;
class UrlOpener;

// The changes of the nearby-device list, by the key the list gave each entry.
using DeviceChanges = RowChanges<std::uint64_t, Device>;

// The nearby devices as the screen shows them. The list itself lives on the core thread, which
// hands each change of it (a device added, changed or removed, by its key) to this model through
// the GUI thread's inbox; the model keeps its own rows, so QML never touches core state.
class DeviceListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString alias READ alias CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { AliasRole = Qt::UserRole + 1, IpRole, DeviceTypeRole };

  // Follows the list of `controller`, whose core runs on `core`; opens device pages through
  // `urlOpener`. `alias` is this device's, shown above the list.
  DeviceListModel(std::shared_ptr<SkifflineController> controller,
                  std::shared_ptr<UrlOpener> urlOpener, const std::string& alias,
                  boost::asio::any_io_executor core, QObject* parent = nullptr);
  ~DeviceListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString alias() const { return _alias; }
  int count() const { return static_cast<int>(_devices.size()); }

  // Empties the controller's list; the screen follows when the change comes back.
  Q_INVOKABLE void refresh();
  // Opens the device page of the entry at `row` in the browser.
  Q_INVOKABLE void visitDevice(int row);
  // Sends the files and folders at `urls` (file:// URLs, as a file dialog or a drop gives
  // them) to the device at `row`; other URLs are passed over.
  Q_INVOKABLE void sendFiles(int row, const QList<QUrl>& urls);
  // Sends `text` as a text message to the device at `row`.
  Q_INVOKABLE void sendText(int row, const QString& text);

  // Takes in the changes of the list since the ones before (GUI thread).
  void apply(DeviceChanges changes);

 signals:
  void countChanged();

 private:
  struct Subscription;

  QString _alias;
  std::shared_ptr<SkifflineController> _controller;
  std::shared_ptr<UrlOpener> _urlOpener;
  boost::asio::any_io_executor _core;
  struct Row {
    std::uint64_t key;
    Device device;
  };
  void insertRow(std::uint64_t key, Device device);
  void changeRow(std::size_t row, Device device);
  void removeRow(std::size_t row);

  std::shared_ptr<Subscription> _subscription;
  std::vector<Row> _devices;  // in the order the list has them
  std::unordered_map<std::uint64_t, std::size_t> _rowOf;  // by key
};

// "https://" + ip + ":1180/desktop/": a device's own page, whatever port it announced.
std::string devicePageUrl(const Device& device);

}  // namespace skiffline
