#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/terminal_output.hpp"
#include "decision/decision_port.hpp"
#include "util/unique_fd.hpp"

namespace skiffline::cli {

// What one typed answer may hold; the rest of a longer line is read and dropped.
inline constexpr std::size_t kMaxAnswerCharacters = 64;
// How much of an offer's message is shown: a text sent to be read, but one peer must not fill
// the terminal with megabytes of it.
inline constexpr std::size_t kMaxMessageCharacters = 4096;

// "TAMBLIX-x1 (10.0.0.5, desktop "Linux") offers 3 files, 12.0 MB:" and the first names, one a
// line, with the message in full under them: every peer text escaped for the terminal.
std::string describeOffer(const OfferQuestion& offer);

// The decision port of `skiffline receive`: each offer is shown on the terminal, and answered
// "Accept? [y/N]" on its input, one after the other, on a thread of its own (reading blocks);
// only "y" or "yes" accepts. A question withdrawn while it is asked stops being asked. With
// `acceptAll` every offer is shown and accepted without asking. Once the input ends, every
// question is declined. Browsers are declined: nothing is shared from the terminal.
class TerminalQuestions final : public DecisionPort {
 public:
  TerminalQuestions(int input, TerminalOutput& output, bool acceptAll);
  TerminalQuestions(const TerminalQuestions&) = delete;
  TerminalQuestions& operator=(const TerminalQuestions&) = delete;
  ~TerminalQuestions() override;

  void ask(QuestionId id, const Question& question, Reply reply) override;
  void withdraw(QuestionId id) override;

 private:
  struct Waiting {
    QuestionId id;
    OfferQuestion offer;
    Reply reply;
  };
  enum class Answer { yes, no, withdrawn, inputEnded, stopped };

  void askInTurn();
  Answer readAnswer();
  // Drains the wake-up pipe; why it was woken.
  std::optional<Answer> woken();

  int _input;
  TerminalOutput& _output;
  bool _acceptAll;
  bool _inputEnded = false;  // the asking thread's own
  UniqueFd _wakeRead;
  UniqueFd _wakeWrite;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Waiting> _waiting;
  std::optional<QuestionId> _asking;
  bool _askingWithdrawn = false;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace skiffline::cli
