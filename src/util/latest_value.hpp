#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace skiffline {

// Hands values from one thread to another where only the newest matters (a snapshot for the
// screen): at most one waits, and a newer one replaces it. The sender schedules one take()
// whenever put() says the slot was empty; a put into a full slot needs no second take.
template <class T>
class LatestValue {
 public:
  // Stores `value`; true when nothing was waiting.
  bool put(T value) {
    std::lock_guard lock(_mutex);
    const bool wasEmpty = !_value.has_value();
    _value = std::move(value);
    return wasEmpty;
  }

  // The waiting value, which leaves the slot; none when nothing waits.
  std::optional<T> take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_value, std::nullopt);
  }

 private:
  std::mutex _mutex;
  std::optional<T> _value;
};

}  // namespace skiffline
