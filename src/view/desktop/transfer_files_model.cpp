#include "view/desktop/transfer_files_model.hpp"

#include <filesystem>
#include <utility>

#include <QUrl>

#include "platform/url_opener.hpp"
#include "transfers/transfer_text.hpp"

namespace skiffline {
namespace {

QString fromStd(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

TransferFilesModel::TransferFilesModel(std::shared_ptr<UrlOpener> urlOpener, QObject* parent)
    : QAbstractListModel(parent), _urlOpener(std::move(urlOpener)) {}

int TransferFilesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_files.size());
}

const TransferFile& TransferFilesModel::fileAt(int row) const {
  return (_files.begin() + row)->second;
}

QVariant TransferFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const auto& file = fileAt(index.row());
  switch (role) {
    case NameRole:
      return fromStd(file.name);
    case SizeTextRole:
      return fromStd(
          transfer_text::bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0))));
    case ProgressRole:
      if (file.status == FileStatus::finished) return 1.0;
      return file.size > 0
                 ? std::min(1.0, static_cast<double>(file.bytes) / static_cast<double>(file.size))
                 : 0.0;
    case StateTextRole:
      return fromStd(transfer_text::fileState(file.status, _direction));
    case ErrorRole:
      return fromStd(file.error);
    case CanOpenFolderRole:
      return file.status == FileStatus::finished && !file.path.empty();
    default:
      return {};
  }
}

QHash<int, QByteArray> TransferFilesModel::roleNames() const {
  return {{NameRole, "name"},         {SizeTextRole, "sizeText"},
          {ProgressRole, "progress"}, {StateTextRole, "stateText"},
          {ErrorRole, "error"},       {CanOpenFolderRole, "canOpenFolder"}};
}

void TransferFilesModel::openFolder(int row) const {
  if (row < 0 || row >= rowCount()) return;
  const auto& path = fileAt(row).path;
  if (path.empty()) return;
  const auto folder = std::filesystem::path(path).parent_path();
  _urlOpener->openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string()))
                          .toString(QUrl::FullyEncoded)
                          .toStdString());
}

// A newer snapshot shares every entry that did not change with the one before, so the rows
// to refresh are found by where their entries live, not by comparing files.
void TransferFilesModel::apply(const OrderedMap<TransferFile>& files, TransferDirection direction) {
  if (files.size() != _files.size() || direction != _direction) {
    beginResetModel();
    _files = files;
    _direction = direction;
    endResetModel();
    return;
  }
  const auto previous = std::exchange(_files, files);
  // Changed rows come in order; neighbours are told as one range.
  int first = -1;
  int last = -1;
  const auto flush = [&] {
    if (first >= 0) emit dataChanged(index(first), index(last));
  };
  _files.forEachChangedSince(previous, [&](std::size_t position, const auto&) {
    const int row = static_cast<int>(position);
    if (first < 0 || row != last + 1) {
      flush();
      first = row;
    }
    last = row;
  });
  flush();
}

}  // namespace skiffline
