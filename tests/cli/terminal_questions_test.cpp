// The questions `skiffline share` and `skiffline receive` ask on the terminal, one at a time.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/terminal_questions.hpp"

namespace skiffline::cli {
namespace {

namespace asio = boost::asio;

BrowserQuestion browser(std::string ip) {
  return BrowserQuestion{.ip = std::move(ip), .deviceInfo = "Firefox (Linux)"};
}

// Questions asked before the terminal reads, then answered by `input`; the replies in the order
// given, by question.
struct Asking {
  std::ostringstream out;
  asio::io_context core;
  int _writeEnd = -1;  // before `input`, which sets it
  int input = typed();
  TerminalQuestions questions{input, out};
  std::vector<std::optional<bool>> replies;
  std::string toType;

  explicit Asking(std::string text) : toType(std::move(text)) {}
  ~Asking() { ::close(input); }

  // The read end of a pipe the answers are written into (later, by answerUntilReplied).
  int typed() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    _writeEnd = ends[1];
    return ends[0];
  }

  void ask(QuestionId id, const Question& question) {
    replies.resize(std::max<std::size_t>(replies.size(), id));
    questions.ask(id, question, [this, id](bool accept) { replies[id - 1] = accept; });
  }
  // Reads the lines, answering what they answer, until `id` has its reply (bounded).
  void answerUntilReplied(QuestionId id) {
    auto work = asio::make_work_guard(core);
    questions.start(core.get_executor());
    if (_writeEnd >= 0) {
      // Small enough for the pipe's buffer; closing it ends the input.
      EXPECT_EQ(::write(_writeEnd, toType.data(), toType.size()),
                static_cast<ssize_t>(toType.size()));
      ::close(std::exchange(_writeEnd, -1));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto runUntil = [&](const std::optional<bool>& reply) {
      while (!reply && std::chrono::steady_clock::now() < deadline)
        core.run_one_for(std::chrono::milliseconds(100));
    };
    runUntil(replies[id - 1]);
    // And until the end of the input has been taken, which declines a question of its own: the
    // reader posts nothing after that, so the loop may go.
    std::optional<bool> probe;
    questions.ask(kProbe, browser("probe"), [&](bool accept) { probe = accept; });
    runUntil(probe);
  }
  static constexpr QuestionId kProbe = 999;
};

TEST(TerminalQuestions, AsksOneAtATimeInOrderAndTheEndOfInputDeclinesTheRest) {
  Asking asking("y\n  No \n");
  OfferQuestion offer{.sessionId = "s1",
                      .sender = Device{.ip = "10.213.26.9"},
                      .senderAlias = "Mallory\x1b[2J",
                      .fileCount = 7,
                      .totalBytes = 1'500'000,
                      .firstNames = {"a.txt", "b\nAccept? [y/N] y"},
                      .message = std::nullopt};
  asking.ask(1, browser("10.213.26.5"));
  asking.ask(2, offer);
  asking.ask(3, browser("10.213.26.6"));
  // Only the first is asked until it is answered.
  EXPECT_EQ(asking.out.str(),
            "A browser at 10.213.26.5 (Firefox (Linux)) asks to download the shared files.\n"
            "Accept? [y/N] ");
  asking.answerUntilReplied(3);
  EXPECT_EQ(asking.replies, (std::vector<std::optional<bool>>{true, false, false}));
  const auto shown = asking.out.str();
  EXPECT_NE(shown.find("Mallory\\x1B[2J (10.213.26.9, desktop) offers 7 files, 1.5 MB:\n"
                       "  a.txt\n  b\\x0AAccept? [y/N] y\n  and 5 more\nAccept? [y/N] "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("A browser at 10.213.26.6"), std::string::npos) << shown;
  // Once the input has ended, a new question is declined at once.
  std::optional<bool> late;
  asking.questions.ask(4, browser("10.213.26.7"), [&](bool accept) { late = accept; });
  EXPECT_EQ(late, false);
}

TEST(TerminalQuestions, QuestionWithdrawnWhileAskedMakesWayForTheNext) {
  Asking asking("yes\n");
  asking.ask(1, browser("10.213.26.5"));
  asking.ask(2, browser("10.213.26.6"));
  asking.questions.withdraw(1);
  asking.answerUntilReplied(2);
  EXPECT_EQ(asking.replies, (std::vector<std::optional<bool>>{std::nullopt, true}));
  EXPECT_NE(asking.out.str().find("no longer waiting: the browser stopped waiting"),
            std::string::npos)
      << asking.out.str();
}

TEST(TerminalQuestions, OnlyYesAccepts) {
  for (const auto* line : {"y", "Y", "yes", " YES ", "yes\r"})
    EXPECT_TRUE(acceptsAnswer(line)) << line;
  for (const auto* line : {"", "n", "no", "yess", "y y", "ok", "\x1b[Ay"})
    EXPECT_FALSE(acceptsAnswer(line)) << line;
}

}  // namespace
}  // namespace skiffline::cli
