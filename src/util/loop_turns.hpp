#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffline {

// Long work on the one loop, done step by step (the pieces of a body that arrives as fast as
// it is read, the entries of a long answer), gives the loop a turn now and then: without a
// wait between steps, it would hold every other connection until its end.
class LoopTurns {
 public:
  // The longest stretch of such work between two turns of the loop.
  static constexpr auto kLongestHold = std::chrono::milliseconds(1);

  // After a step: a turn of the loop once kLongestHold has passed since the last one.
  boost::asio::awaitable<void> afterStep() {
    if (std::chrono::steady_clock::now() - _since < kLongestHold) co_return;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    _since = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::time_point _since = std::chrono::steady_clock::now();
};

}  // namespace skiffline
