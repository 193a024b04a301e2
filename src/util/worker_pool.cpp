#include "util/worker_pool.hpp"

#include <algorithm>

namespace skiffline {

WorkerPool::WorkerPool(Options options) : _options(options) {
  const std::size_t count = std::max<std::size_t>(options.threads, 1);
  _threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) _threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard locked(_lock);
    _stopping = true;
  }
  _wake.notify_all();
  for (auto& thread : _threads) thread.join();
}

WorkerPool::Options WorkerPool::optionsFor(std::size_t cores) {
  if (cores <= 2) return {.threads = 1, .lookFor = std::chrono::microseconds(0)};
  return {.threads = std::min<std::size_t>(cores / 2, 4),
          .lookFor = std::chrono::microseconds(200)};
}

void WorkerPool::submit(std::unique_ptr<Task> task) {
  bool wake = false;
  {
    const std::lock_guard locked(_lock);
    _tasks.push_back(std::move(task));
    _queued.fetch_add(1, std::memory_order_release);
    // Those looking take the first tasks; another is woken only for a task none of them takes.
    wake = _sleeping > 0 && _tasks.size() > _looking.load(std::memory_order_acquire);
  }
  if (wake) _wake.notify_one();
}

std::unique_ptr<WorkerPool::Task> WorkerPool::take() {
  const std::lock_guard locked(_lock);
  if (_tasks.empty()) return nullptr;
  auto task = std::move(_tasks.front());
  _tasks.pop_front();
  _queued.fetch_sub(1, std::memory_order_relaxed);
  return task;
}

void WorkerPool::work() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (auto task = take()) {
      task->run();
      continue;
    }
    if (_options.lookFor.count() > 0) {
      _looking.fetch_add(1, std::memory_order_acq_rel);
      const auto until = Clock::now() + _options.lookFor;
      while (_queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      _looking.fetch_sub(1, std::memory_order_acq_rel);
      if (_queued.load(std::memory_order_acquire) > 0) continue;
    }
    std::unique_lock locked(_lock);
    // The queue is looked at under the lock before sleeping: a task handed over while this
    // worker stopped looking is never left waiting for a wake that nobody sends.
    if (_tasks.empty()) {
      if (_stopping) return;
      ++_sleeping;
      _wake.wait(locked, [this] { return !_tasks.empty() || _stopping; });
      --_sleeping;
      if (_tasks.empty()) return;
    }
  }
}

}  // namespace skiffline
