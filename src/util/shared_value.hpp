#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace skiffline {

// A value shared by the copies of its handle, written in place only through a handle that holds
// it alone, and copied first otherwise. std::shared_ptr::use_count() cannot tell that safely:
// it reads the count without ordering, so another thread's last reads through a copy it just
// dropped need not be done before our writes. Here the count is read with acquire, which pairs
// with the release of the drop.
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  template <class... Args>
  static SharedValue make(Args&&... args) {
    SharedValue handle;
    handle._box = new Box{.refs{1}, .value{std::forward<Args>(args)...}};
    return handle;
  }

  SharedValue(const SharedValue& other) noexcept : _box(other._box) {
    if (_box != nullptr) _box->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedValue(SharedValue&& other) noexcept : _box(std::exchange(other._box, nullptr)) {}
  SharedValue& operator=(SharedValue other) noexcept {
    std::swap(_box, other._box);
    return *this;
  }
  ~SharedValue() { reset(); }

  void reset() noexcept {
    if (_box != nullptr && _box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete _box;
    _box = nullptr;
  }

  explicit operator bool() const noexcept { return _box != nullptr; }
  const T& operator*() const noexcept { return _box->value; }
  const T* operator->() const noexcept { return &_box->value; }
  const T* get() const noexcept { return _box != nullptr ? &_box->value : nullptr; }
  friend bool operator==(const SharedValue& a, const SharedValue& b) { return a._box == b._box; }

  // The value to write: this handle's alone, copied first when another holds it too.
  T& own() {
    if (_box->refs.load(std::memory_order_acquire) != 1) *this = make(_box->value);
    return _box->value;
  }

 private:
  struct Box {
    std::atomic<std::size_t> refs;
    T value;
  };
  Box* _box = nullptr;
};

}  // namespace skiffline
