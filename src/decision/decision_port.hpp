#pragma once

#include <functional>

#include "decision/question.hpp"

namespace skiffline {

// How this program's user answers questions, given by the entry point: the window shows a
// card, the terminal asks "Accept? [y/N]", the headless daemon accepts everything, tests answer
// as they like. Every question reaches the port exactly once; a port that shows questions must
// never drop one for a newer one.
class DecisionPort {
 public:
  // The user's answer: true accepts. Call it once, from any thread; at once (inside ask), later,
  // or not at all when the question is withdrawn first.
  using Reply = std::function<void(bool accept)>;

  virtual ~DecisionPort() = default;

  // Core thread.
  virtual void ask(QuestionId id, const Question& question, Reply reply) = 0;
  // Core thread. The question needs no answer any more (it timed out, or its asker went away):
  // whatever shows it should stop showing it. A reply that comes after this is ignored.
  virtual void withdraw(QuestionId id) = 0;
};

// What every offer and every browser get unless the user chose to be asked.
class AcceptEverything final : public DecisionPort {
 public:
  void ask(QuestionId, const Question&, Reply reply) override { reply(true); }
  void withdraw(QuestionId) override {}
};

}  // namespace skiffline
