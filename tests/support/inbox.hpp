#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace skiffline::test {

// Values handed over from an event loop's thread (a listener, a callback) to the test
// thread, which waits for them.
template <class T>
class Inbox {
 public:
  void add(T value) {
    {
      const std::lock_guard lock(_mutex);
      _items.push_back(std::move(value));
    }
    _arrived.notify_all();
  }

  // Waits up to `limit` for `count` values and returns all there are, fewer on time-out.
  std::vector<T> waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    _arrived.wait_for(lock, limit, [&] { return _items.size() >= count; });
    return _items;
  }

  std::vector<T> items() {
    const std::lock_guard lock(_mutex);
    return _items;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<T> _items;
};

}  // namespace skiffline::test
