#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace skiffline {

// A list whose every change (append, replace, removal — even of nothing —, clear)
// notifies its observers with the whole new content. Lives on the core thread; an
// observer on another thread copies the snapshot it is given and hands it over itself.
template <class T>
class ObservableList {
 public:
  using Observer = std::function<void(const std::vector<T>&)>;
  using ObserverId = std::size_t;

  ObserverId observe(Observer observer) {
    const auto id = _nextId++;
    _observers.emplace(id, std::move(observer));
    return id;
  }
  void unobserve(ObserverId id) { _observers.erase(id); }

  const std::vector<T>& items() const { return _items; }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  const T& operator[](std::size_t i) const { return _items[i]; }

  void append(T value) {
    _items.push_back(std::move(value));
    notify();
  }
  void replaceAt(std::size_t index, T value) {
    _items.at(index) = std::move(value);
    notify();
  }
  // Removes every item for which predicate(position, item) holds, visiting them in order.
  template <class Predicate>
  void removeWhereAt(Predicate predicate) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < _items.size(); ++i) {
      if (predicate(i, std::as_const(_items[i]))) continue;
      if (kept != i) _items[kept] = std::move(_items[i]);
      ++kept;
    }
    _items.resize(kept);
    notify();
  }
  void eraseAt(std::size_t index) {
    _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(index));
    notify();
  }
  void clear() {
    _items.clear();
    notify();
  }

 private:
  void notify() {
    // Copy so an observer may unobserve itself while being called.
    auto observers = _observers;
    for (auto& [id, observer] : observers) observer(_items);
  }

  std::vector<T> _items;
  std::map<ObserverId, Observer> _observers;
  ObserverId _nextId = 0;
};

}  // namespace skiffline
