#pragma once

#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QString>

#include "model/state/transfer.hpp"
#include "transfers/transfer_changes.hpp"

namespace skiffline {

class DesktopNotifier;
class SkifflineController;
class TransferFilesModel;
template <class T>
class GuiHandoff;
class UrlOpener;

// The transfers as the screen shows them, newest first: what is being received or sent, and
// this run's ended ones. Keeps its own rows, and takes in what the core tells changed (at most
// ten times a second, transfers and their files by id), handed over through the GUI thread's
// inbox; each transfer's files are a model of their own.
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

  // Takes in what changed since the changes before (GUI thread).
  void apply(TransfersChanges changes);

 signals:
  void countChanged();

 private:
  struct Row {
    TransferUpdate shown;  // its files are with `files`
    TransferFilesModel* files = nullptr;  // owned as a child
  };
  void put(TransferUpdate update);
  void remove(const std::string& id);
  // Moves the row at `at` to where its place in the order is; where it is now.
  std::size_t place(std::size_t at);
  [[nodiscard]] std::size_t rowOf(const std::string& id) const;  // count() when none
  void noticeEnd(const Row& row) const;

  std::shared_ptr<SkifflineController> _controller;
  std::shared_ptr<UrlOpener> _urlOpener;
  std::shared_ptr<DesktopNotifier> _notifier;
  std::shared_ptr<GuiHandoff<TransfersChanges>> _handoff;
  std::vector<Row> _rows;
};

}  // namespace skiffline
