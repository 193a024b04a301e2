#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/answer_channel_fwd.hpp"

namespace skiffline {

// A waiter learns this when the channel ended without an answer.
class AnswerChannelClosed : public std::runtime_error {
 public:
  AnswerChannelClosed() : std::runtime_error("The answer channel was closed without an answer") {}
};

// Carries one answer (the first value written) to whoever waits for it on the core thread.
// A value written before anyone waits is kept for the next waiter. Closing the channel, or
// dropping it, without an answer makes every waiter fail with AnswerChannelClosed, so no
// request is left hanging on a decision that can no longer come.
//
// Core thread only: no locks. Waiters are resumed on a later turn of the loop, never inside
// write() or close(), so the writer's own state change completes first.
template <class T>
class AnswerChannel {
 public:
  explicit AnswerChannel(boost::asio::any_io_executor executor) : _executor(std::move(executor)) {}
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;
  ~AnswerChannel() { close(); }

  // Returns false (and drops the value) when an answer was given already or the channel is
  // closed.
  bool write(T value) {
    if (_answer || _closed) return false;
    _answer = std::move(value);
    wakeAll();
    return true;
  }

  // Ends the channel; waiters without an answer fail. An answer already written stays.
  void close() {
    if (_closed) return;
    _closed = true;
    wakeAll();
  }

  [[nodiscard]] bool hasAnswer() const { return _answer.has_value(); }
  [[nodiscard]] bool isClosed() const { return _closed; }

  // The answer, as soon as there is one. Throws AnswerChannelClosed when the channel ends
  // without one. The caller keeps the channel alive while it waits (it holds its handle).
  // Cancelling the wait (per-operation cancellation, as a race of waits does) ends it with
  // boost::system::system_error (operation_aborted) and leaves the channel as it was.
  boost::asio::awaitable<T> wait() {
    std::optional<T> answer = _answer;
    if (!answer && !_closed) {
      // The resumed coroutine reads only what it was handed, never this object, which may be
      // gone by then.
      answer = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                    void(boost::system::error_code,
                                                         std::optional<T>)>(
          [this](auto handler) { startWaiting(Waiter(std::move(handler))); },
          boost::asio::use_awaitable);
    }
    if (!answer) throw AnswerChannelClosed();
    co_return std::move(*answer);
  }

 private:
  using Waiter =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;

  void startWaiting(Waiter waiter) {
    const auto number = ++_lastWaiter;
    auto slot = boost::asio::get_associated_cancellation_slot(waiter);
    if (slot.is_connected()) {
      slot.assign([this, number](boost::asio::cancellation_type) {
        const auto found = _waiters.find(number);
        if (found == _waiters.end()) return;
        auto cancelled = std::move(found->second);
        _waiters.erase(found);
        resume(std::move(cancelled), boost::asio::error::operation_aborted, std::nullopt);
      });
    }
    _waiters.emplace(number, std::move(waiter));
  }

  void wakeAll() {
    for (auto& [number, waiter] : std::exchange(_waiters, {}))
      resume(std::move(waiter), {}, _answer);
  }

  // Resumed on a later turn, its cancellation slot freed first: the slot's handler refers to
  // this channel.
  void resume(Waiter waiter, boost::system::error_code ec, std::optional<T> answer) {
    auto slot = boost::asio::get_associated_cancellation_slot(waiter);
    if (slot.is_connected()) slot.clear();
    boost::asio::post(_executor,
                      [waiter = std::move(waiter), ec, answer = std::move(answer)]() mutable {
                        std::move(waiter)(ec, std::move(answer));
                      });
  }

  boost::asio::any_io_executor _executor;
  std::optional<T> _answer;
  bool _closed = false;
  std::uint64_t _lastWaiter = 0;
  std::map<std::uint64_t, Waiter> _waiters;
};

}  // namespace skiffline
