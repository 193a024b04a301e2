#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiffline {

// Threads for blocking system calls that the event loop should not wait on: the loop hands a
// job over and goes on with other connections while the job runs. A job must touch no state of
// the loop's (it gets its inputs by value and gives back a result); the coroutine that waited
// for it resumes on its own executor with that result.
//
// A worker out of jobs sleeps at once: one that kept looking for the next job would burn a
// core between the requests of a client that sends one file at a time, which on a laptop on
// battery is power spent on nothing. So each job handed over while all are asleep wakes one.
class WorkerPool {
 public:
  struct Options {
    std::size_t threads = 1;
  };

  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs the jobs handed over to the end and joins: each still has a coroutine to hand its
  // result to, and no job is dropped half done.
  ~WorkerPool();

  // The workers beside one event loop on a machine with `cores`.
  static Options optionsFor(std::size_t cores);

  // Runs `job` on a worker; what it returns or throws comes back to the caller.
  template <class Job>
  boost::asio::awaitable<std::invoke_result_t<Job&>> run(Job job) {
    using Result = std::invoke_result_t<Job&>;
    auto executor = co_await boost::asio::this_coro::executor;
    // Both live in this frame, which lives until the handler below is called: the job holds
    // that handler until it is done with them.
    std::conditional_t<std::is_void_v<Result>, std::optional<bool>, std::optional<Result>> value;
    std::exception_ptr failure;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
          submit(makeTask([&, handler = std::move(handler), executor]() mutable {
            try {
              if constexpr (std::is_void_v<Result>) {
                job();
                value.emplace(true);
              } else {
                value.emplace(job());
              }
            } catch (...) {
              failure = std::current_exception();
            }
            boost::asio::post(executor, std::move(handler));
          }));
        },
        boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
  }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  template <class F>
  static std::unique_ptr<Task> makeTask(F f) {
    struct Of final : Task {
      explicit Of(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    return std::make_unique<Of>(std::move(f));
  }

  void submit(std::unique_ptr<Task> task);
  void work();

  const Options _options;
  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<std::unique_ptr<Task>> _tasks;  // under _lock
  std::size_t _sleeping = 0;                 // under _lock
  bool _stopping = false;                    // under _lock
  std::vector<std::thread> _threads;
};

}  // namespace skiffline
