/*
 * Mirrors the core's transfers as list rows, each with its own TransferFilesModel. The constructor
 * subscribes on the core thread, and every view passes through the handoff to apply, which works
 * in a fixed order: notices for ended transfers, removals, insertions, then updates in place. Each
 * step relies on the one before, and a view that does not fit the rows this way leads to a full
 * reset.
 */
#include "view/desktop/transfers_model.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <QClipboard>
#include <QGuiApplication>
#include <boost/asio/post.hpp>

#include "controller/skiffline_controller.hpp"
#include "platform/desktop_notifier.hpp"
#include "transfers/transfer_text.hpp"
#include "view/desktop/gui_handoff.hpp"
#include "view/desktop/transfer_files_model.hpp"

namespace skiffline {
namespace {

QString fromStd(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

TransfersModel::TransfersModel(std::shared_ptr<SkifflineController> controller,
                               std::shared_ptr<UrlOpener> urlOpener,
                               std::shared_ptr<DesktopNotifier> notifier, QObject* parent)
    : QAbstractListModel(parent),
      _controller(std::move(controller)),
      _urlOpener(std::move(urlOpener)),
      _notifier(std::move(notifier)),
      _handoff(GuiHandoff<TransfersView>::to(this, &TransfersModel::apply)) {
  // Subscribes on the core's executor and captures the handoff, not `this`, so the subscription
  // holds no pointer to the model itself.
  boost::asio::post(_controller->core(), [controller = _controller, handoff = _handoff] {
    auto* transfers = controller->transfers();
    if (transfers == nullptr) return;
    transfers->onChanged([handoff](const TransfersView& view) { handoff->put(view); });
  });
}

TransfersModel::~TransfersModel() = default;

int TransfersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& row = _rows[static_cast<std::size_t>(index.row())];
  const auto& transfer = row.transfer;
  const bool active = transfer.state == TransferState::active;
  switch (role) {
    case TransferIdRole:
      return fromStd(transfer.id);
    case IncomingRole:
      return transfer.direction == TransferDirection::incoming;
    case PeerAliasRole:
      return fromStd(transfer.peerAlias);
    case PeerAddressRole:
      return fromStd(transfer.peerAddress);
    case StateTextRole:
      return fromStd(transfer_text::state(transfer.state, transfer.direction));
    case ActiveRole:
      return active;
    case CancellableRole:
      return transfer.cancellable;
    case MessageRole:
      return fromStd(transfer.message);
    case TextRole:
      return fromStd(transfer_text::shownText(transfer.text.value_or("")));
    case TotalTextRole:
      return fromStd(transfer_text::bytes(transfer.doneBytes) + " of " +
                     transfer_text::bytes(transfer.totalBytes));
    case SpeedTextRole:
      // Speed and time left are blank once a transfer is no longer active.
      return active ? fromStd(transfer_text::speed(transfer.bytesPerSecond)) : QString();
    case TimeLeftTextRole:
      return active && transfer.timeLeft
                 ? fromStd(transfer_text::duration(*transfer.timeLeft) + " left")
                 : QString();
    case ProgressRole:
      // A total of 0 gives 0 instead of a division by zero, and more bytes done than the total
      // still gives 1.
      return transfer.totalBytes > 0 ? std::min(1.0, static_cast<double>(transfer.doneBytes) /
                                                         static_cast<double>(transfer.totalBytes))
                                     : 0.0;
    case FilesRole:
      // Passed as a plain QObject pointer, a type QVariant and QML know; the model stays the
      // owner.
      return QVariant::fromValue(static_cast<QObject*>(row.files));
    default:
      return {};
  }
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
  return {{TransferIdRole, "transferId"}, {IncomingRole, "incoming"},
          {PeerAliasRole, "peerAlias"},   {PeerAddressRole, "peerAddress"},
          {StateTextRole, "stateText"},   {ActiveRole, "active"},
          {MessageRole, "message"},       {TotalTextRole, "totalText"},
          {SpeedTextRole, "speedText"},   {TimeLeftTextRole, "timeLeftText"},
          {ProgressRole, "progress"},     {FilesRole, "files"},
          {TextRole, "text"},             {CancellableRole, "cancellable"}};
}

void TransfersModel::cancel(int row) {
  if (row < 0 || row >= count()) return;
  _controller->cancelTransfer(_rows[static_cast<std::size_t>(row)].transfer.id);
}

void TransfersModel::copyText(int row) const {
  if (row < 0 || row >= count()) return;
  const auto& text = _rows[static_cast<std::size_t>(row)].transfer.text;
  // Copies the whole stored text, not the shownText form that TextRole gives.
  if (text) QGuiApplication::clipboard()->setText(fromStd(*text));
}

// The files model is made a child of this one, so it goes with it at the latest. It reads the
// transfer before that is moved into the row, and files = true makes it take everything as new.
TransfersModel::Row TransfersModel::makeRow(Transfer transfer) {
  auto* files = new TransferFilesModel(_urlOpener, this);
  files->apply(transfer.files, transfer.direction, TransferChanges{.files = true, .changed = {}});
  return Row{std::move(transfer), files};
}

// A view says which transfers are new, changed or gone: a new one comes in as a row of its own
// and a gone one leaves as one, so the cards of the others stay as they are; only the rows that
// changed are told to the screen. A transfer that moved (one ended while another goes on) lays
// the list out again.
void TransfersModel::apply(TransfersView view) {
  // Has to come first: it compares the view with the old states still in _rows.
  noticeEnds(view);
  // One transfer gone and one new leave the count the same, and then countChanged is not emitted.
  const auto before = _rows.size();
  removeGone(view.removed);
  // Some rows may already have been inserted when this fails. Each insertion was completed, so the
  // model is consistent and reset can replace it all.
  if (!insertNew(view)) {
    reset(std::move(view));
    return;
  }
  // From here on _rows and view.transfers have the same ids in the same order, so one index serves
  // both. A row just inserted is in the changes too and is simply applied once more.
  for (std::size_t i = 0; i < view.transfers.size(); ++i) {
    const auto change = view.changes.find(view.transfers[i].id);
    if (change == view.changes.end()) continue;
    auto& row = _rows[i];
    row.transfer = std::move(view.transfers[i]);
    row.files->apply(row.transfer.files, row.transfer.direction, change->second);
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
  }
  if (_rows.size() != before) emit countChanged();
}

void TransfersModel::removeGone(const std::vector<std::string>& removed) {
  for (const auto& id : removed) {
    const auto found = std::find_if(_rows.begin(), _rows.end(),
                                    [&](const Row& row) { return row.transfer.id == id; });
    if (found == _rows.end()) continue;
    const int at = static_cast<int>(found - _rows.begin());
    beginRemoveRows({}, at, at);
    // Deleted later, from the event loop, because the screen may still hold the pointer while the
    // row is being removed.
    found->files->deleteLater();
    _rows.erase(found);
    endRemoveRows();
  }
}

// The rows left are in the order of the view, with the new ones missing: inserts those where
// they go. False when a row moved instead.
bool TransfersModel::insertNew(const TransfersView& view) {
  // At the start of each round the first `shown` rows match the first i transfers of the view, so
  // `shown` equals i. With rows A, B and a view C, A, B where C is new, C goes in at 0, then A and
  // B match, and 3 rows shown of 3 gives true.
  std::size_t shown = 0;
  for (std::size_t i = 0; i < view.transfers.size(); ++i) {
    const auto& transfer = view.transfers[i];
    if (shown < _rows.size() && _rows[shown].transfer.id == transfer.id) {
      ++shown;
      continue;
    }
    if (!view.changes.contains(transfer.id)) return false;  // not new: it moved
    // Being among the changes does not prove a transfer new: with rows A, B and a view B, A, a
    // changed B is found further down, so it moved. Inserting it would show it twice.
    const bool shownLater =
        std::any_of(_rows.begin() + static_cast<std::ptrdiff_t>(shown), _rows.end(),
                    [&](const Row& row) { return row.transfer.id == transfer.id; });
    if (shownLater) return false;
    const int at = static_cast<int>(i);
    beginInsertRows({}, at, at);
    _rows.insert(_rows.begin() + at, makeRow(transfer));
    endInsertRows();
    ++shown;
  }
  // Rows left over are not in the view although it did not name them as removed; the list must
  // then be laid out again.
  return shown == _rows.size();
}

void TransfersModel::reset(TransfersView view) {
  beginResetModel();
  for (auto& row : _rows) row.files->deleteLater();
  _rows.clear();
  for (auto& transfer : view.transfers) _rows.push_back(makeRow(std::move(transfer)));
  endResetModel();
  // Emitted without comparing, so the count is told again even when it stayed the same.
  emit countChanged();
}

// Looks at transfers that changed and are no longer active, and notifies for those that were
// active until now. A later change to an ended transfer gives no second notice.
void TransfersModel::noticeEnds(const TransfersView& view) const {
  for (const auto& transfer : view.transfers) {
    if (transfer.state == TransferState::active || !view.changes.contains(transfer.id)) continue;
    const auto before = std::find_if(
        _rows.begin(), _rows.end(), [&](const Row& row) { return row.transfer.id == transfer.id; });
    // A transfer with no row yet counts as active before, so one that began and ended between two
    // views is still noticed.
    const bool wasActive = before == _rows.end() || before->transfer.state == TransferState::active;
    if (!wasActive) continue;
    if (const auto notice = transfer_text::endNotice(transfer)) _notifier->notify(*notice);
  }
}

}  // namespace skiffline
