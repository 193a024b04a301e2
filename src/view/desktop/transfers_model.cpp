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
      _handoff(GuiHandoff<TransfersChanges>::to(this, &TransfersModel::apply)) {
  boost::asio::post(_controller->core(), [controller = _controller, handoff = _handoff] {
    auto* transfers = controller->transfers();
    if (transfers == nullptr) return;
    transfers->onChanged([handoff](TransfersChanges changes) { handoff->put(std::move(changes)); });
  });
}

TransfersModel::~TransfersModel() = default;

int TransfersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& row = _rows[static_cast<std::size_t>(index.row())];
  const auto& transfer = row.shown.transfer;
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
      return active ? fromStd(transfer_text::speed(transfer.bytesPerSecond)) : QString();
    case TimeLeftTextRole:
      return active && transfer.timeLeft
                 ? fromStd(transfer_text::duration(*transfer.timeLeft) + " left")
                 : QString();
    case ProgressRole:
      return transfer.totalBytes > 0 ? std::min(1.0, static_cast<double>(transfer.doneBytes) /
                                                         static_cast<double>(transfer.totalBytes))
                                     : 0.0;
    case FilesRole:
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
  _controller->cancelTransfer(_rows[static_cast<std::size_t>(row)].shown.transfer.id);
}

void TransfersModel::copyText(int row) const {
  if (row < 0 || row >= count()) return;
  const auto& text = _rows[static_cast<std::size_t>(row)].shown.transfer.text;
  if (text) QGuiApplication::clipboard()->setText(fromStd(*text));
}

// Each change touches its own row: a new transfer comes in as a row of its own and a gone one
// leaves as one, so the cards of the others stay as they are; a transfer whose place changed
// (it ended while another goes on) moves to it.
void TransfersModel::apply(TransfersChanges changes) {
  const auto before = _rows.size();
  changes.forEach([this](TransfersChanges::Change& change) {
    if (change.kind == RowChangeKind::removed) {
      remove(change.id);
    } else {
      put(std::move(change.values));
    }
  });
  if (_rows.size() != before) emit countChanged();
}

void TransfersModel::put(TransferUpdate update) {
  auto files = std::move(update.transfer.files);
  update.transfer.files = {};
  auto at = rowOf(update.transfer.id);
  const bool isNew = at == _rows.size();
  const bool wasActive = isNew || _rows[at].shown.transfer.state == TransferState::active;
  if (isNew) {
    Row row{std::move(update), new TransferFilesModel(_urlOpener, this)};
    row.files->apply(std::move(files), row.shown.transfer.direction, true);
    at = 0;
    while (at < _rows.size() && listedBefore(_rows[at].shown, row.shown)) ++at;
    const auto first = static_cast<int>(at);
    beginInsertRows({}, first, first);
    _rows.insert(_rows.begin() + first, std::move(row));
    endInsertRows();
  } else {
    auto& row = _rows[at];
    const bool anew = update.filesAnew;
    row.shown = std::move(update);
    row.files->apply(std::move(files), row.shown.transfer.direction, anew);
    at = place(at);
    emit dataChanged(index(static_cast<int>(at)), index(static_cast<int>(at)));
  }
  if (wasActive && _rows[at].shown.transfer.state != TransferState::active) noticeEnd(_rows[at]);
}

std::size_t TransfersModel::place(std::size_t at) {
  std::size_t to = 0;
  for (std::size_t i = 0; i < _rows.size(); ++i) {
    if (i != at && listedBefore(_rows[i].shown, _rows[at].shown)) ++to;
  }
  if (to == at) return at;
  const auto from = static_cast<int>(at);
  beginMoveRows({}, from, from, {}, static_cast<int>(to > at ? to + 1 : to));
  auto row = std::move(_rows[at]);
  _rows.erase(_rows.begin() + from);
  _rows.insert(_rows.begin() + static_cast<std::ptrdiff_t>(to), std::move(row));
  endMoveRows();
  return to;
}

void TransfersModel::remove(const std::string& id) {
  const auto at = rowOf(id);
  if (at == _rows.size()) return;
  const auto row = static_cast<int>(at);
  beginRemoveRows({}, row, row);
  _rows[at].files->deleteLater();
  _rows.erase(_rows.begin() + row);
  endRemoveRows();
}

std::size_t TransfersModel::rowOf(const std::string& id) const {
  const auto found = std::find_if(_rows.begin(), _rows.end(),
                                  [&](const Row& row) { return row.shown.transfer.id == id; });
  return static_cast<std::size_t>(found - _rows.begin());
}

void TransfersModel::noticeEnd(const Row& row) const {
  auto ended = row.shown.transfer;
  ended.files = row.files->files();
  if (const auto notice = transfer_text::endNotice(ended)) _notifier->notify(*notice);
}

}  // namespace skiffline
