#include "server/answer_while_present.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffline {
namespace {

namespace asio = boost::asio;

// The race ends at the first branch that succeeds: an answer that fails must end it all the same,
// its exception thrown once the race is over. A failure of an answer the race cancelled is no
// failure.
asio::awaitable<std::optional<Verdict>> caught(asio::awaitable<Verdict> answer,
                                               std::exception_ptr& failure) {
  try {
    co_return co_await std::move(answer);
  } catch (...) {
    failure = std::current_exception();
    co_return std::nullopt;
  }
}

asio::awaitable<Verdict> whenPeerLeft(http::Request& request) {
  co_await request.peerLeft();
  co_return Verdict::withdrawn;
}

asio::awaitable<Verdict> whenWithdrawn(Withdrawal& withdrawal) {
  co_await withdrawal.wait();
  co_return Verdict::withdrawn;
}

}  // namespace

Withdrawal::Withdrawal(asio::any_io_executor executor)
    : _signal(std::move(executor), asio::steady_timer::time_point::max()) {}

void Withdrawal::withdraw() {
  _withdrawn = true;
  _signal.cancel();
}

asio::awaitable<void> Withdrawal::wait() {
  // The timer never expires: cancelling it is the signal. A cancelled wait of our own also ends
  // here, and the race that cancelled it takes no notice.
  while (!_withdrawn) {
    const auto [ec] = co_await _signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec && !_withdrawn) co_return;
  }
}

asio::awaitable<Verdict> awaitAnswerWhilePresent(asio::awaitable<Verdict> answer,
                                                 http::Request& request, Withdrawal* withdrawal) {
  using namespace asio::experimental::awaitable_operators;
  if (withdrawal != nullptr && withdrawal->withdrawn()) co_return Verdict::withdrawn;
  std::exception_ptr failure;
  const auto given = [&failure](const auto& outcome) -> Verdict {
    if (outcome.index() != 0) return Verdict::withdrawn;
    const auto& answered = std::get<0>(outcome);
    if (!answered) std::rethrow_exception(failure);
    return *answered;
  };
  if (withdrawal == nullptr)
    co_return given(co_await (caught(std::move(answer), failure) || whenPeerLeft(request)));
  co_return given(co_await (caught(std::move(answer), failure) || whenPeerLeft(request) ||
                            whenWithdrawn(*withdrawal)));
}

}  // namespace skiffline
