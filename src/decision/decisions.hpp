#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "decision/decision_port.hpp"
#include "decision/question.hpp"
#include "util/lifetime.hpp"

namespace skiffline {

struct DecisionLimits {
  std::size_t maxWaitingOffers = kMaxWaitingOffers;
  std::size_t maxWaitingBrowsers = kMaxWaitingBrowsers;
  std::chrono::steady_clock::duration timeout = kQuestionTimeout;
};

// The core's side of the questions: hands each to the port, waits for its answer, and ends
// the ones nobody answers. Core thread only.
class Decisions {
 public:
  Decisions(boost::asio::any_io_executor executor, DecisionPort& port, DecisionLimits limits = {});
  Decisions(const Decisions&) = delete;
  Decisions& operator=(const Decisions&) = delete;
  ~Decisions();

  // Asks and waits for the verdict. A port that answers inside its ask (the headless daemon's)
  // gives it without a turn of the loop, so an asker that does not yield otherwise does not
  // yield here either. Cancelling the wait (per-operation cancellation, as `a || b` of the
  // awaitable operators does) withdraws the question from the port.
  boost::asio::awaitable<Verdict> ask(Question question);

  // The two halves of ask, for an asker that waits on something else beside the answer: the
  // verdict at once when there is one (the port answered inside its ask, or the limit was
  // hit), else the question now waiting, whose verdict awaitVerdict gives (cancellable the same way).
  std::variant<Verdict, QuestionId> pose(Question question);
  boost::asio::awaitable<Verdict> awaitVerdict(QuestionId id);

  // Questions waiting for an answer now.
  std::size_t waiting() const { return _pending.size(); }

 private:
  using Waiter = boost::asio::any_completion_handler<void(Verdict)>;
  struct Pending {
    bool offer = true;
    std::unique_ptr<boost::asio::steady_timer> timer;
    Waiter waiter;
  };
  // Where a reply given inside the port's ask lands.
  struct InlineReply {
    std::atomic<bool> asking{true};
    std::optional<bool> accept;
  };

  std::size_t waitingOfKind(bool offer) const;
  DecisionPort::Reply replyFor(QuestionId id, std::shared_ptr<InlineReply> inlineReply);
  void startWaiting(QuestionId id, Waiter waiter);
  // Ends the question with `verdict`: the waiter resumes on a later turn; a question that
  // ended without the user's answer is withdrawn from the port.
  void finish(QuestionId id, Verdict verdict);

  boost::asio::any_io_executor _executor;
  DecisionPort& _port;
  DecisionLimits _limits;
  QuestionId _lastId = 0;
  std::map<QuestionId, Pending> _pending;
  Lifetime _lifetime;
};

}  // namespace skiffline
