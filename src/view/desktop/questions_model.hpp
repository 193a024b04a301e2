#pragma once

#include <functional>

#include <atomic>
#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QStringList>

#include "decision/decision_port.hpp"
#include "model/device_type.hpp"

namespace skiffline {

class GuiInbox;

// The questions waiting for this device's user, oldest first, as the window shows them: offers
// of files and browsers that ask to download. Each question came through GuiQuestions and stays
// until it is answered here or withdrawn by the core. GUI thread.
class QuestionsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // The switch "Ask before receiving": off at start, kept for the run only.
  Q_PROPERTY(bool askBeforeReceiving READ askBeforeReceiving WRITE setAskBeforeReceiving NOTIFY
                 askBeforeReceivingChanged)
  // What the last "Trust" said: the device trusted and the code to compare on its screen.
  Q_PROPERTY(QString trustNotice READ trustNotice NOTIFY trustNoticeChanged)

 public:
  enum Role {
    QuestionIdRole = Qt::UserRole + 1,
    IsOfferRole,
    PeerAliasRole,    // who offers (an offer)
    PeerAddressRole,  // the peer's or browser's address
    DeviceModelRole,
    DeviceTypeRole,
    FileCountRole,
    TotalBytesRole,
    FirstNamesRole,  // a list of texts
    MessageRole,     // the text an offer of one text carries
    DeviceInfoRole,  // browser and system (a browser)
    SummaryRole,     // one line: who wants what
    CanTrustRole,    // the sender proved its key, so it can be trusted (an offer)
    NotTheTrustedRole,  // the trusted device's alias this sender uses without its key, or ""
  };
  // How "Trust" on a card trusts its sender: what it gives back is shown (the verification
  // code), or why it could not. Given once by the window.
  using Trust = std::function<QString(const OfferQuestion& offer)>;
  void setTrust(Trust trust) { _trust = std::move(trust); }
  // The user trusts the sender of the offer at `row` and accepts it; the card leaves the list.
  Q_INVOKABLE void trustAndAccept(int row);

  explicit QuestionsModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(_rows.size()); }
  bool askBeforeReceiving() const { return _askBeforeReceiving; }
  QString trustNotice() const { return _trustNotice; }
  void setAskBeforeReceiving(bool ask);
  // The summary of the question at `row`, for its card and a desktop notice.
  QString summary(int row) const;

  // The user's answer to the question at `row`; it leaves the list.
  Q_INVOKABLE void answer(int row, bool accept);

  // From GuiQuestions (GUI thread).
  void add(QuestionId id, Question question, DecisionPort::Reply reply);
  void remove(QuestionId id);

 signals:
  void countChanged();
  void askBeforeReceivingChanged(bool ask);
  void trustNoticeChanged();
  // A question came in: for a desktop notice.
  void asked(int row);

 private:
  struct Row {
    QuestionId id;
    Question question;
    DecisionPort::Reply reply;
  };
  std::vector<Row> _rows;
  bool _askBeforeReceiving = false;
  Trust _trust;
  QString _trustNotice;
};

// The window's decision port: every question goes, in order and none dropped, through the GUI
// thread's inbox to the model there, and the user's answer comes back through its
// reply. Offers are asked only while the user wants to be asked; until then each is accepted at
// once, as a receiver that asks no one does. Made on the GUI thread; ask and withdraw come from the
// core thread.
class GuiQuestions final : public DecisionPort {
 public:
  // Follows the model's "Ask before receiving".
  explicit GuiQuestions(QuestionsModel* model);

  // Any thread.
  void askBeforeReceiving(bool ask) { _askOffers = ask; }
  bool asksBeforeReceiving() const { return _askOffers; }

  void ask(QuestionId id, const Question& question, Reply reply) override;
  void withdraw(QuestionId id) override;

 private:
  QuestionsModel* _model;  // looked at on the GUI thread only
  std::shared_ptr<GuiInbox> _inbox;
  std::atomic<bool> _askOffers{false};
};

}  // namespace skiffline
