#pragma once

#include <optional>

namespace skiffline {

// One part of the server state, kept by the feature that owns it (the receive session, the
// web-send state): the accessors read it through this, and the state updater hands a new value
// back to its owner, who tells its followers what changed.
template <class T>
class StatePart {
 public:
  virtual ~StatePart() = default;
  [[nodiscard]] virtual const std::optional<T>& current() const = 0;
  virtual void replace(std::optional<T> value) = 0;
};

}  // namespace skiffline
