#pragma once

#include <memory>

#include <QAbstractListModel>
#include <QString>

#include "model/state/transfer.hpp"

namespace skiffline {

class UrlOpener;

// The files of one transfer, as rows the screen pulls when it shows them: a transfer of
// 100,000 files costs the screen only the rows in view. It keeps its own table of them (the
// compact rows of FileTable), into which each update of its transfer puts the files that came or
// changed; only those rows are told to the screen.
class TransferFilesModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    SizeTextRole,
    ProgressRole,  // 0 to 1
    StateTextRole,
    ErrorRole,
    CanOpenFolderRole,
  };

  TransferFilesModel(std::shared_ptr<UrlOpener> urlOpener, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Opens the folder the file at `row` was saved in, as a file:// URL.
  Q_INVOKABLE void openFolder(int row) const;

  // Takes in the files of an update of the transfer: all of them when `anew`, else those that
  // came or changed (GUI thread).
  void apply(FileTable files, TransferDirection direction, bool anew);
  // The files as shown.
  const FileTable& files() const { return _files; }

 private:
  std::shared_ptr<UrlOpener> _urlOpener;
  FileTable _files;
  TransferDirection _direction = TransferDirection::incoming;
};

}  // namespace skiffline
