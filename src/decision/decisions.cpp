/*
 * Turns a question for the user into a coroutine wait that ends with one verdict. pose registers
 * the question in _pending and calls the port; awaitVerdict parks the asker's handler there and
 * starts the timer. A posted reply, the timeout and a cancellation all go through finish, which
 * takes the entry out of _pending, so the first to arrive decides and later ones find nothing. An
 * answer given inside the port's ask skips that path and is returned by pose itself.
 */
#include "decision/decisions.hpp"

#include <thread>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffline {

namespace asio = boost::asio;

Decisions::Decisions(asio::any_io_executor executor, DecisionPort& port, DecisionLimits limits)
    : _executor(std::move(executor)), _port(port), _limits(limits) {}

// Waiters still pending go with the loop that would have resumed them; nothing of ours runs
// after this (every handler holds a guard).
Decisions::~Decisions() = default;

std::size_t Decisions::waitingOfKind(bool offer) const {
  std::size_t count = 0;
  for (const auto& [id, pending] : _pending) count += pending.offer == offer ? 1 : 0;
  return count;
}

asio::awaitable<Verdict> Decisions::ask(Question question) {
  const auto posed = pose(std::move(question));
  if (const auto* verdict = std::get_if<Verdict>(&posed)) co_return *verdict;
  co_return co_await awaitVerdict(std::get<QuestionId>(posed));
}

std::variant<Verdict, QuestionId> Decisions::pose(Question question) {
  const bool offer = std::holds_alternative<OfferQuestion>(question);
  const auto limit = offer ? _limits.maxWaitingOffers : _limits.maxWaitingBrowsers;
  // Counted per kind before the question gets an id: with the default limits and 8 offers waiting,
  // a ninth is busy and the port never hears of it, while browsers can still ask.
  if (waitingOfKind(offer) >= limit) return Verdict::busy;

  const auto id = ++_lastId;
  _pending.emplace(id, Pending{.offer = offer, .timer = nullptr, .waiter = {}});
  auto inlineReply = std::make_shared<InlineReply>();
  _port.ask(id, question, replyFor(id, inlineReply));
  inlineReply->asking = false;
  if (inlineReply->accept) {
    _pending.erase(id);
    return *inlineReply->accept ? Verdict::accepted : Verdict::declined;
  }
  if (!_pending.contains(id)) return Verdict::withdrawn;  // the port gave up on it already
  return id;
}

asio::awaitable<Verdict> Decisions::awaitVerdict(QuestionId id) {
  // finish keeps no verdict for a question nobody waits on yet, so after pose the asker has to get
  // here before it yields to the loop; an id already ended gives withdrawn.
  if (!_pending.contains(id)) co_return Verdict::withdrawn;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Verdict)>(
      [this, id](auto handler) { startWaiting(id, Waiter(std::move(handler))); },
      asio::use_awaitable);
}

DecisionPort::Reply Decisions::replyFor(QuestionId id, std::shared_ptr<InlineReply> inlineReply) {
  return [this, id, inlineReply = std::move(inlineReply), asker = std::this_thread::get_id(),
          executor = _executor, guard = _lifetime.guard()](bool accept) {
    // Only a reply from inside the port's ask is taken directly. The thread test keeps accept
    // written by the asking thread alone; a reply from another thread is posted even while ask
    // still runs.
    if (inlineReply->asking && std::this_thread::get_id() == asker) {
      inlineReply->accept = accept;
      return;
    }
    asio::post(executor, [this, id, accept, guard] {
      if (guard) finish(id, accept ? Verdict::accepted : Verdict::declined);
    });
  };
}

void Decisions::startWaiting(QuestionId id, Waiter waiter) {
  auto& pending = _pending.at(id);
  auto slot = asio::get_associated_cancellation_slot(waiter);
  if (slot.is_connected()) {
    slot.assign([this, id, guard = _lifetime.guard()](asio::cancellation_type) {
      if (guard) finish(id, Verdict::withdrawn);
    });
  }
  // Swapped, not assigned: Asio 1.81's move assignment of a handler wraps it in itself.
  pending.waiter.swap(waiter);
  // The time limit runs from here, not from pose.
  pending.timer = std::make_unique<asio::steady_timer>(_executor, _limits.timeout);
  pending.timer->async_wait([this, id, guard = _lifetime.guard()](boost::system::error_code ec) {
    if (!ec && guard) finish(id, Verdict::timedOut);
  });
}

void Decisions::finish(QuestionId id, Verdict verdict) {
  const auto found = _pending.find(id);
  if (found == _pending.end()) return;  // ended already: a late reply, or a second cancel
  auto pending = std::move(found->second);
  // Taken out before the port hears of the end, so a nested call for the same id returns at the
  // check above.
  _pending.erase(found);
  if (pending.timer) pending.timer->cancel();
  if (verdict != Verdict::accepted && verdict != Verdict::declined) _port.withdraw(id);
  if (!pending.waiter) return;
  auto slot = asio::get_associated_cancellation_slot(pending.waiter);
  if (slot.is_connected()) slot.clear();
  // Resumed on a later turn, never inside a reply or a cancel that is still running.
  asio::post(_executor, [waiter = std::move(pending.waiter), verdict]() mutable {
    std::move(waiter)(verdict);
  });
}

}  // namespace skiffline
