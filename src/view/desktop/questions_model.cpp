#include "view/desktop/questions_model.hpp"

#include <algorithm>
#include <utility>

#include "transfers/transfer_text.hpp"
#include "view/desktop/gui_handoff.hpp"

namespace skiffline {
namespace {

QString fromStd(const std::string& text) {
  return QString::fromStdString(text);
}

QStringList listOf(const std::vector<std::string>& texts) {
  QStringList list;
  for (const auto& text : texts) list.append(fromStd(text));
  return list;
}

}  // namespace

QuestionsModel::QuestionsModel(QObject* parent) : QAbstractListModel(parent) {}

int QuestionsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant QuestionsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& row = _rows[static_cast<std::size_t>(index.row())];
  if (role == QuestionIdRole) return QVariant::fromValue(static_cast<qulonglong>(row.id));
  if (role == IsOfferRole) return std::holds_alternative<OfferQuestion>(row.question);
  if (const auto* browser = std::get_if<BrowserQuestion>(&row.question)) {
    if (role == PeerAddressRole) return fromStd(browser->ip);
    if (role == DeviceInfoRole) return fromStd(browser->deviceInfo);
    if (role == SummaryRole) return summary(index.row());
    return {};
  }
  const auto& offer = std::get<OfferQuestion>(row.question);
  switch (role) {
    case PeerAliasRole:
      return fromStd(offer.senderAlias);
    case PeerAddressRole:
      return fromStd(offer.sender.ip);
    case DeviceModelRole:
      return fromStd(offer.sender.deviceModel.value_or(""));
    case DeviceTypeRole:
      return fromStd(std::string(enumName(offer.sender.deviceType)));
    case FileCountRole:
      return static_cast<qulonglong>(offer.fileCount);
    case TotalBytesRole:
      return static_cast<qulonglong>(offer.totalBytes);
    case FirstNamesRole:
      return listOf(offer.firstNames);
    case MessageRole:
      return fromStd(transfer_text::shownText(offer.message.value_or("")));
    case SummaryRole:
      return summary(index.row());
    case CanTrustRole:
      return offer.provenFingerprint.has_value() && static_cast<bool>(_trust);
    case NotTheTrustedRole:
      return fromStd(offer.notTheTrusted.value_or(""));
    default:
      return {};
  }
}

QHash<int, QByteArray> QuestionsModel::roleNames() const {
  return {{QuestionIdRole, "questionId"}, {IsOfferRole, "isOffer"},
          {PeerAliasRole, "peerAlias"},   {PeerAddressRole, "peerAddress"},
          {DeviceModelRole, "deviceModel"}, {DeviceTypeRole, "deviceType"},
          {FileCountRole, "fileCount"},   {TotalBytesRole, "totalBytes"},
          {FirstNamesRole, "firstNames"}, {MessageRole, "message"},
          {DeviceInfoRole, "deviceInfo"}, {SummaryRole, "summary"},
          {CanTrustRole, "canTrust"},     {NotTheTrustedRole, "notTheTrusted"}};
}

void QuestionsModel::trustAndAccept(int row) {
  if (row < 0 || row >= count() || !_trust) return;
  const auto* offer = std::get_if<OfferQuestion>(&_rows[static_cast<std::size_t>(row)].question);
  if (offer == nullptr || !offer->provenFingerprint) return;
  _trustNotice = _trust(*offer);
  emit trustNoticeChanged();
  answer(row, true);
}

void QuestionsModel::setAskBeforeReceiving(bool ask) {
  // Setting the same value again emits nothing, so listeners hear real changes only.
  if (ask == _askBeforeReceiving) return;
  _askBeforeReceiving = ask;
  emit askBeforeReceivingChanged(ask);
}

QString QuestionsModel::summary(int row) const {
  if (row < 0 || row >= count()) return {};
  const auto& question = _rows[static_cast<std::size_t>(row)].question;
  if (const auto* browser = std::get_if<BrowserQuestion>(&question))
    return fromStd(browser->deviceInfo + " at " + browser->ip + " wants to download");
  const auto& offer = std::get<OfferQuestion>(question);
  return fromStd(transfer_text::offerText(offer.senderAlias, offer.fileCount, offer.totalBytes));
}

GuiQuestions::GuiQuestions(QuestionsModel* model) : _model(model), _inbox(GuiInbox::of(model)) {
  QObject::connect(model, &QuestionsModel::askBeforeReceivingChanged, model,
                   [this](bool ask) { askBeforeReceiving(ask); });
}

void QuestionsModel::add(QuestionId id, Question question, DecisionPort::Reply reply) {
  const int at = count();
  beginInsertRows({}, at, at);
  _rows.push_back(Row{id, std::move(question), std::move(reply)});
  endInsertRows();
  emit countChanged();
  // Comes after the row is in place, so a listener can call summary(at) straight away.
  emit asked(at);
}

void QuestionsModel::remove(QuestionId id) {
  const auto found =
      std::find_if(_rows.begin(), _rows.end(), [id](const Row& row) { return row.id == id; });
  // An unknown id is normal: the user may have answered before the withdrawal arrived, or the
  // offer was accepted without ever getting a row.
  if (found == _rows.end()) return;
  const int at = static_cast<int>(found - _rows.begin());
  beginRemoveRows({}, at, at);
  _rows.erase(found);
  endRemoveRows();
  emit countChanged();
}

void QuestionsModel::answer(int row, bool accept) {
  if (row < 0 || row >= count()) return;
  // The reply is copied out first because remove() destroys the row that holds it. Running it last
  // means that whatever it triggers finds the question already gone.
  auto reply = _rows[static_cast<std::size_t>(row)].reply;
  remove(_rows[static_cast<std::size_t>(row)].id);
  reply(accept);
}

void GuiQuestions::ask(QuestionId id, const Question& question, Reply reply) {
  if (std::holds_alternative<OfferQuestion>(question) && !_askOffers) {
    reply(true);
    return;
  }
  // The inbox runs its tasks in the order they came, and drops none while the model lives; the
  // model, made on the GUI thread, is only looked at there.
  _inbox->post([model = _model, id, question, reply = std::move(reply)]() mutable {
    model->add(id, std::move(question), std::move(reply));
  });
}

void GuiQuestions::withdraw(QuestionId id) {
  _inbox->post([model = _model, id] { model->remove(id); });
}

}  // namespace skiffline
