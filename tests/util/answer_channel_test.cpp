#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/io_context.hpp>

#include "util/answer_channel.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;

// Runs one waiter on a loop of its own and reports what it got.
struct Waiter {
  std::optional<bool> answer;
  bool failedClosed = false;

  void start(asio::io_context& loop, const std::shared_ptr<AnswerChannel<bool>>& channel) {
    asio::co_spawn(
        loop,
        [this, channel]() -> asio::awaitable<void> {
          try {
            answer = co_await channel->wait();
          } catch (const AnswerChannelClosed&) {
            failedClosed = true;
          }
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
  }
};

TEST(AnswerChannel, DeliversTheFirstAnswerToAWaiter) {
  asio::io_context loop;
  auto channel = std::make_shared<AnswerChannel<bool>>(loop.get_executor());
  Waiter waiter;
  waiter.start(loop, channel);
  loop.poll();
  EXPECT_FALSE(waiter.answer.has_value());
  EXPECT_TRUE(channel->write(false));
  EXPECT_FALSE(channel->write(true));
  loop.poll();
  EXPECT_EQ(waiter.answer, false);
}

TEST(AnswerChannel, KeepsAnAnswerWrittenBeforeAnyoneWaits) {
  asio::io_context loop;
  auto channel = std::make_shared<AnswerChannel<bool>>(loop.get_executor());
  channel->write(true);
  channel->close();
  Waiter waiter;
  waiter.start(loop, channel);
  loop.poll();
  EXPECT_EQ(waiter.answer, true);
}

TEST(AnswerChannel, ClosingWithoutAnswerFailsTheWaiter) {
  asio::io_context loop;
  auto channel = std::make_shared<AnswerChannel<bool>>(loop.get_executor());
  Waiter early;
  early.start(loop, channel);
  loop.poll();
  channel->close();
  EXPECT_FALSE(channel->write(true));
  Waiter late;
  late.start(loop, channel);
  loop.poll();
  EXPECT_TRUE(early.failedClosed);
  EXPECT_TRUE(late.failedClosed);
}

// A race of waits cancels the ones it no longer needs: a cancelled wait ends at once, and the
// channel and its other waiters go on as before.
TEST(AnswerChannel, ACancelledWaitEndsAloneAndLeavesTheChannelAsItWas) {
  asio::io_context loop;
  auto channel = std::make_shared<AnswerChannel<bool>>(loop.get_executor());
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          co_await channel->wait();
        } catch (const boost::system::system_error& error) {
          aborted = error.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      }));
  Waiter other;
  other.start(loop, channel);
  loop.poll();
  cancel.emit(asio::cancellation_type::terminal);
  loop.poll();
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(channel->hasAnswer());
  EXPECT_FALSE(other.answer.has_value());
  EXPECT_TRUE(channel->write(true));
  loop.poll();
  EXPECT_EQ(other.answer, true);
}

}  // namespace
}  // namespace skiffline
