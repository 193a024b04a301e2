#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace skiffline::test {

// Runs an io_context on a thread of its own, as the program's core thread does, so a test can
// put a server on it and talk to that server from the test thread with blocking clients.
//
//   CoreThread core;
//   auto server = core.runOnCore([&] { return Server::start(core.executor(), ...); });
//   int n = core.awaitOnCore([&]() -> asio::awaitable<int> { co_return 1; });
//
// Every wait is bounded by a watchdog: a test whose core work hangs aborts with a message
// instead of hanging the suite. Destroy servers and other core objects (or release them) before
// the CoreThread goes away.
class CoreThread {
 public:
  static constexpr std::chrono::seconds kDefaultWatchdog{60};

  explicit CoreThread(std::chrono::seconds watchdog = kDefaultWatchdog);
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;
  ~CoreThread();

  boost::asio::io_context& context() { return _context; }
  boost::asio::any_io_executor executor() { return _context.get_executor(); }

  // Runs `f` on the core thread and returns its result; an exception it throws is rethrown here.
  template <class F>
  auto runOnCore(F&& f) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    std::packaged_task<Result()> task(std::forward<F>(f));
    auto future = task.get_future();
    boost::asio::post(_context, [&task] { task(); });
    waitFor(future);
    return future.get();
  }

  // Starts the coroutine that `makeCoroutine()` returns on the core thread and waits for its
  // result (or its exception).
  template <class F>
  auto awaitOnCore(F&& makeCoroutine) {
    using Result = typename std::invoke_result_t<F&>::value_type;
    std::promise<Result> promise;
    auto future = promise.get_future();
    boost::asio::post(_context, [&] {
      if constexpr (std::is_void_v<Result>) {
        boost::asio::co_spawn(_context, makeCoroutine(), [&promise](std::exception_ptr error) {
          if (error)
            promise.set_exception(error);
          else
            promise.set_value();
        });
      } else {
        boost::asio::co_spawn(_context, makeCoroutine(),
                              [&promise](std::exception_ptr error, Result value) {
                                if (error)
                                  promise.set_exception(error);
                                else
                                  promise.set_value(std::move(value));
                              });
      }
    });
    waitFor(future);
    return future.get();
  }

  // Waits (bounded by the watchdog) for a future filled on the core thread.
  template <class T>
  void waitFor(std::future<T>& future) {
    if (future.wait_for(_watchdog) == std::future_status::timeout) watchdogExpired();
  }

  // Stops the loop and joins the thread; pending coroutines are destroyed with the context.
  void stop();

 private:
  [[noreturn]] void watchdogExpired();

  boost::asio::io_context _context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
  std::chrono::seconds _watchdog;
  std::thread _thread;
};

}  // namespace skiffline::test
