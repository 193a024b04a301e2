#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "util/worker_pool.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;

// Jobs run off the loop's thread, side by side, and each caller resumes on the loop with its own
// job's result or exception, whichever worker ran it and in whatever order they finished.
TEST(WorkerPool, EachCallerGetsItsOwnJobsResultBackOnTheLoop) {
  for (const auto& options :
       {WorkerPool::Options{.threads = 1}, WorkerPool::Options{.threads = 4}}) {
    asio::io_context loop;
    WorkerPool pool(options);
    const auto loopThread = std::this_thread::get_id();
    constexpr int kCallers = 200;
    std::vector<std::string> results(kCallers);
    std::atomic<int> offLoop{0};
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          loop,
          [&, i]() -> asio::awaitable<void> {
            try {
              results[i] = co_await pool.run([&, i] {
                if (std::this_thread::get_id() != loopThread) ++offLoop;
                if (i % 7 == 0) throw std::runtime_error("job " + std::to_string(i) + " failed");
                if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
                return "job " + std::to_string(i);
              });
            } catch (const std::runtime_error& e) {
              results[i] = e.what();
            }
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
          },
          asio::detached);
    }
    loop.run();
    EXPECT_EQ(offLoop, kCallers);
    for (int i = 0; i < kCallers; ++i)
      EXPECT_EQ(results[i], "job " + std::to_string(i) + (i % 7 == 0 ? " failed" : ""));
  }
}

// A pool that goes while jobs are queued runs them all first: each may hold a partial file
// that only its end removes or keeps.
TEST(WorkerPool, GoingRunsEveryJobHandedOver) {
  asio::io_context loop;
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.threads = 2});
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            co_await pool.run([&] {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              ++ran;
            });
          },
          asio::detached);
    }
    // Hands every job over, and returns before most have run.
    loop.poll();
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace skiffline
