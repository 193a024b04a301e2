#pragma once

#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QString>

#include "model/state/transfer.hpp"
#include "transfers/transfers_view.hpp"

namespace skiffline {

class DesktopNotifier;
class SkifflineController;
class TransferFilesModel;
template <class T>
class GuiHandoff;
class UrlOpener;

// The transfers as the screen shows them, newest first: what is being received or sent, and
// this run's ended ones. Applies the views the core publishes (at most ten a second, each with
// what changed), handed over through a queued call; each transfer's files are a model of their
// own.
class TransfersModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    TransferIdRole = Qt::UserRole + 1,
    IncomingRole,
    PeerAliasRole,
    PeerAddressRole,
    StateTextRole,
    ActiveRole,
    MessageRole,
    TotalTextRole,
    SpeedTextRole,
    TimeLeftTextRole,
    ProgressRole,
    FilesRole,
    TextRole,  // a text message: what it says; empty for files
    CancellableRole,
  };

  // Follows the transfers of `controller` (none when it has no transfers service); tells
  // `notifier` when an incoming transfer has ended.
  TransfersModel(std::shared_ptr<SkifflineController> controller,
                 std::shared_ptr<UrlOpener> urlOpener, std::shared_ptr<DesktopNotifier> notifier,
                 QObject* parent = nullptr);
  ~TransfersModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(_rows.size()); }

  // Cancels the transfer at `row` from this side.
  Q_INVOKABLE void cancel(int row);
  // Puts the text message of the transfer at `row` on the clipboard.
  Q_INVOKABLE void copyText(int row) const;

  // Takes a newer view (GUI thread).
  void apply(TransfersView view);

 signals:
  void countChanged();

 private:
  struct Row {
    Transfer transfer;
    TransferFilesModel* files = nullptr;  // owned as a child
  };
  void noticeEnds(const TransfersView& view) const;
  Row makeRow(Transfer transfer);
  void removeGone(const std::vector<std::string>& removed);
  bool insertNew(const TransfersView& view);
  void reset(TransfersView view);

  std::shared_ptr<SkifflineController> _controller;
  std::shared_ptr<UrlOpener> _urlOpener;
  std::shared_ptr<DesktopNotifier> _notifier;
  std::shared_ptr<GuiHandoff<TransfersView>> _handoff;
  std::vector<Row> _rows;
};

}  // namespace skiffline
