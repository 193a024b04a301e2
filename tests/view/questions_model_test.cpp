// The window's questions: every one the core asks reaches the model, in order, and the user's
// answer goes back through its reply.
#include <atomic>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "view/desktop/questions_model.hpp"

namespace skiffline {
namespace {

// QCoreApplication keeps references to argc and argv, so both must outlive it.
int argc = 1;
char name[] = "view_tests";
char* argv[] = {name, nullptr};

// Built on first use and shared by both tests, because a process may hold only one application
// object.
QCoreApplication& app() {
  static QCoreApplication instance(argc, argv);
  return instance;
}

OfferQuestion offerFrom(const std::string& alias) {
  OfferQuestion offer;
  offer.senderAlias = alias;
  offer.sender.ip = "10.0.0.7";
  offer.fileCount = 1;
  return offer;
}

TEST(GuiQuestions, EveryQuestionAskedInABurstReachesTheModelInOrder) {
  app();
  QuestionsModel model;
  GuiQuestions port(&model);
  // Without this, offers would be accepted inside ask and leave no rows to check.
  port.askBeforeReceiving(true);
  constexpr int kAsked = 500;
  std::atomic<int> accepted{0};
  // The core thread asks; the GUI thread is busy and takes them all at once later.
  std::thread core([&] {
    for (int i = 0; i < kAsked; ++i) {
      // Ids start at 1 but aliases at 0, so row 0 holds id 1 and "Peer 0".
      port.ask(static_cast<QuestionId>(i + 1), offerFrom("Peer " + std::to_string(i)),
               [&](bool accept) { accepted += accept ? 1 : 0; });
    }
  });
  core.join();
  QCoreApplication::processEvents();
  ASSERT_EQ(model.count(), kAsked);
  for (int row = 0; row < kAsked; ++row) {
    EXPECT_EQ(model.data(model.index(row), QuestionsModel::PeerAliasRole).toString(),
              QString("Peer %1").arg(row));
  }

  // Each answer removes its row, so the second call lands on id 2: one accept, one refusal, 498
  // left.
  model.answer(0, true);
  model.answer(0, false);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(model.count(), kAsked - 2);
  // Takes an id, not a row. Id 3 is now first, so removing it leaves 497 with id 4 leading.
  port.withdraw(3);
  QCoreApplication::processEvents();
  EXPECT_EQ(model.count(), kAsked - 3);
  EXPECT_EQ(model.data(model.index(0), QuestionsModel::QuestionIdRole).toULongLong(), 4u);
}

TEST(GuiQuestions, OffersAreAcceptedAtOnceUnlessTheUserWantsToBeAsked) {
  app();
  QuestionsModel model;
  GuiQuestions port(&model);
  bool accepted = false;
  port.ask(1, offerFrom("Harbor"), [&](bool accept) { accepted = accept; });
  // Checked before events are processed, so a reply that needed the event loop would fail here.
  EXPECT_TRUE(accepted) << "answered inside ask, without the window";
  port.ask(2, BrowserQuestion{.ip = "10.0.0.9", .deviceInfo = "Firefox (Linux)"},
           [](bool) {});
  QCoreApplication::processEvents();
  // A count of one also shows that the accepted offer left no row.
  ASSERT_EQ(model.count(), 1) << "a browser is always asked about";
  EXPECT_EQ(model.data(model.index(0), QuestionsModel::DeviceInfoRole).toString(),
            "Firefox (Linux)");
}

}  // namespace
}  // namespace skiffline
