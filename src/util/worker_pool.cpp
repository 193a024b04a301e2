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
  if (cores <= 2) return {.threads = 1};
  return {.threads = std::min<std::size_t>(cores / 2, 4)};
}

void WorkerPool::submit(std::unique_ptr<Task> task) {
  bool wake = false;
  {
    const std::lock_guard locked(_lock);
    _tasks.push_back(std::move(task));
    // A worker that is running a job may be at it for long (a large folder to tidy): the job
    // is not left behind it while another sleeps.
    wake = _sleeping > 0;
  }
  if (wake) _wake.notify_one();
}

void WorkerPool::work() {
  std::unique_lock locked(_lock);
  for (;;) {
    if (!_tasks.empty()) {
      auto task = std::move(_tasks.front());
      _tasks.pop_front();
      locked.unlock();
      task->run();
      task.reset();
      locked.lock();
      continue;
    }
    if (_stopping) return;
    ++_sleeping;
    _wake.wait(locked, [this] { return !_tasks.empty() || _stopping; });
    --_sleeping;
  }
}

}  // namespace skiffline
