#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "decision/question.hpp"
#include "server/http/request.hpp"

namespace skiffline {

// What ends a question on this side while its peer still waits for the answer: the session it
// asks about was closed, the sharing ended. Fired once; a wait begun after it ends at once.
// Core thread only.
class Withdrawal {
 public:
  explicit Withdrawal(boost::asio::any_io_executor executor);
  Withdrawal(const Withdrawal&) = delete;
  Withdrawal& operator=(const Withdrawal&) = delete;

  void withdraw();
  [[nodiscard]] bool withdrawn() const { return _withdrawn; }
  // Ends once withdraw() was called; cancellable.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer _signal;
  bool _withdrawn = false;
};

// The one way a route waits for a person while the peer that asked is still there: the verdict
// of `answer`, or Verdict::withdrawn as soon as the peer leaves (its connection closed) or
// `withdrawal` (when given) fires. `answer` must end when its wait is cancelled (per-operation
// cancellation, as Decisions::awaitVerdict and AnswerChannel::wait do): the race cancels the
// waits it no longer needs, and so withdraws whatever shows the question. An exception of
// `answer` reaches the caller.
boost::asio::awaitable<Verdict> awaitAnswerWhilePresent(boost::asio::awaitable<Verdict> answer,
                                                        http::Request& request,
                                                        Withdrawal* withdrawal = nullptr);

}  // namespace skiffline
