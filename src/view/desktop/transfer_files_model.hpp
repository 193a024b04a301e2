#pragma once

#include <memory>

#include <QAbstractListModel>
#include <QString>

#include "model/state/transfer.hpp"
#include "transfers/transfers_view.hpp"

namespace skiffline {

class UrlOpener;

// The files of one transfer, as rows the screen pulls when it shows them: a transfer of
// 100,000 files costs the screen only the rows in view. Updated from each new view of its
// transfer, with the rows that view says changed; only those are told to the screen.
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

  // Takes the files of a newer view of the transfer and what changed in them (GUI thread).
  void apply(const FileTable& files, TransferDirection direction, const TransferChanges& changes);

 private:
  std::shared_ptr<UrlOpener> _urlOpener;
  FileTable _files;
  TransferDirection _direction = TransferDirection::incoming;
};

}  // namespace skiffline
