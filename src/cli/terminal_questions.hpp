#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "decision/decision_port.hpp"
#include "util/lifetime.hpp"

namespace skiffline::cli {

// A line typed at the prompt is read up to this long; the rest of it is dropped.
inline constexpr std::size_t kMaxAnswerBytes = 4096;
// How long a command that ends after answering (a decline, the end of sharing) waits for its
// answers to go out before every connection is closed.
inline constexpr std::chrono::milliseconds kAnswersHeardGrace{300};
// How much of an offer's message is shown: a text sent to be read, but one peer must not fill
// the terminal with megabytes of it.
inline constexpr std::size_t kMaxMessageCharacters = 4096;

// The decision port of the terminal commands: asks "Accept? [y/N]" about each question, one
// at a time and in the order they came, and takes the next line typed as the answer ("y" or
// "yes", in any case, accepts; anything else declines). A question withdrawn while it is asked
// is said to be gone and the next one is asked; none is ever dropped. Once the input ends, every
// question is declined. With `acceptAll`, each question is shown and accepted without asking.
// Serves offers (an alias, its files) as well as browsers.
//
// Lines are read from a file descriptor (not through stdio, whose lock a blocked read would hold
// while the process exits) on a thread of its own, and handed to the core thread, where
// everything else happens: the prompts never mix with the progress lines the core writes.
class TerminalQuestions final : public DecisionPort {
 public:
  // Reads from `inputFd`, which stays open for the run (standard input), and writes to `out`.
  TerminalQuestions(int inputFd, std::ostream& out, bool acceptAll = false);
  TerminalQuestions(const TerminalQuestions&) = delete;
  TerminalQuestions& operator=(const TerminalQuestions&) = delete;
  // The reading thread is left to end with the process: a line it waits for may never come.
  ~TerminalQuestions() override;

  // Starts reading, handing each line to `core`; once, on the core thread. Questions asked
  // before are asked and wait for it.
  void start(boost::asio::any_io_executor core);

  // Offers from a device that proved its key are asked "Accept? [y/N/t]": "t" accepts and has
  // `trust` trust the device, and what it gives back (the verification code) is shown. Before
  // start().
  using Trust = std::function<std::string(const OfferQuestion& offer)>;
  void offerTrust(Trust trust) { _trust = std::move(trust); }

  void ask(QuestionId id, const Question& question, Reply reply) override;
  void withdraw(QuestionId id) override;

 private:
  struct Asked {
    QuestionId id;
    std::string text;  // what the question says before its prompt
    Reply reply;
    std::string_view asker;  // who can stop waiting: "sender" or "browser"
    std::optional<OfferQuestion> trustable{};  // an offer whose sender can be trusted
  };
  void askNext();
  void answer(std::optional<std::string> line);

  int _input;
  std::ostream& _out;
  bool _acceptAll;
  Trust _trust;
  std::deque<Asked> _questions;  // the front one is being asked
  bool _asking = false;
  bool _inputEnded = false;
  std::thread _reader;
  Lifetime _lifetime;
};

// "TAMBLIX-x1 (10.0.0.5, desktop "Linux") offers 3 files, 12.0 MB:" and the first names, one a
// line, with the message under them: every peer text escaped for the terminal.
std::string describeOffer(const OfferQuestion& offer);

// What a question says about itself on a terminal, one line or a few; peer text made safe.
std::string describeQuestion(const Question& question);

// Whether a line typed at the prompt accepts.
bool acceptsAnswer(std::string_view line);

}  // namespace skiffline::cli
