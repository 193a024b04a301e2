#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace skiffline {

// Hands values from one thread to another where only the newest matters (a view for the
// screen): at most one waits, and a newer one replaces it, or, for a value that carries what
// changed since the one before (it has absorb()), is taken into it, so no change is lost. The
// sender schedules one take() whenever put() says the slot was empty; a put into a full slot
// needs no second take. Never for questions: those must each reach the user.
template <class T>
class LatestValue {
 public:
  // Stores `value`; true when nothing was waiting.
  bool put(T value) {
    std::lock_guard lock(_mutex);
    const bool wasEmpty = !_value.has_value();
    if constexpr (requires(T& waiting, T newer) { waiting.absorb(std::move(newer)); }) {
      if (!wasEmpty) {
        _value->absorb(std::move(value));
        return false;
      }
    }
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
