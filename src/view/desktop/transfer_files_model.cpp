#include "view/desktop/transfer_files_model.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <QUrl>

#include "platform/url_opener.hpp"
#include "transfers/transfer_text.hpp"

namespace skiffline {
namespace {

QString fromStd(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TransferFilesModel::TransferFilesModel(std::shared_ptr<UrlOpener> urlOpener, QObject* parent)
    : QAbstractListModel(parent), _urlOpener(std::move(urlOpener)) {}

int TransferFilesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_files.size());
}

QVariant TransferFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  // Read in place, each role what it needs: the view asks for every role of every row shown.
  const auto file = _files.at(static_cast<std::size_t>(index.row()));
  switch (role) {
    case NameRole:
      return fromStd(file.name());
    case SizeTextRole:
      return fromStd(
          transfer_text::bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(file.size(), 0))));
    case ProgressRole:
      if (file.status() == FileStatus::finished) return 1.0;
      return file.size() > 0 ? std::min(1.0, static_cast<double>(file.bytes()) /
                                                 static_cast<double>(file.size()))
                             : 0.0;
    case StateTextRole:
      return fromStd(transfer_text::fileState(file.status(), _direction));
    case ErrorRole:
      return fromStd(file.error().value_or(""));
    case CanOpenFolderRole: {
      if (file.status() != FileStatus::finished) return false;
      const auto path = file.path();
      return path && !path->empty();
    }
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
  const auto path = _files.at(static_cast<std::size_t>(row)).path();
  if (!path || path->empty()) return;
  const auto folder = std::filesystem::path(*path).parent_path();
  _urlOpener->openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string()))
                          .toString(QUrl::FullyEncoded)
                          .toStdString());
}

void TransferFilesModel::apply(FileTable files, TransferDirection direction, bool anew) {
  if (anew || direction != _direction) {
    beginResetModel();
    _files = std::move(files);
    _direction = direction;
    endResetModel();
    return;
  }
  std::vector<std::size_t> changed;
  for (const auto file : files) {
    const auto position = _files.positionOf(file.id());
    if (!position) {
      const auto at = static_cast<int>(_files.size());
      beginInsertRows({}, at, at);
      _files.put(file.id(), file.transfer());
      endInsertRows();
      continue;
    }
    _files.setProgress(*position, file.transfer());
    changed.push_back(*position);
  }
  std::sort(changed.begin(), changed.end());
  // Neighbours are told as one range.
  std::size_t first = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (i + 1 < changed.size() && changed[i + 1] == changed[i] + 1) continue;
    emit dataChanged(index(static_cast<int>(changed[first])), index(static_cast<int>(changed[i])));
    first = i + 1;
  }
}

}  // namespace skiffline
