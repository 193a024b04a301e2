#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "util/row_changes.hpp"

namespace skiffline {

// A list that tells its observers each change as it happens, by the key the list gave the
// item when it came: added, changed (in place) or removed. An observer keeps what it needs of
// the items itself; none is handed the whole list. Lives on the core thread; an observer on
// another thread hands the change over itself, by value.
template <class T>
class ObservableList {
 public:
  using Key = std::uint64_t;
  // `item` is the item as it is now, valid during the call only; null for a removal.
  struct Change {
    RowChangeKind kind;
    Key key;
    const T* item;
  };
  using Observer = std::function<void(const Change&)>;
  using ObserverId = std::size_t;

  ObserverId observe(Observer observer) {
    const auto id = _nextId++;
    _observers.emplace(id, std::move(observer));
    return id;
  }
  void unobserve(ObserverId id) { _observers.erase(id); }

  const std::vector<T>& items() const { return _items; }
  // The key of the item at `index`.
  Key keyAt(std::size_t index) const { return _keys[index]; }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  const T& operator[](std::size_t i) const { return _items[i]; }

  void append(T value) {
    _items.push_back(std::move(value));
    _keys.push_back(++_lastKey);
    notify({RowChangeKind::added, _keys.back(), &_items.back()});
  }
  void replaceAt(std::size_t index, T value) {
    _items.at(index) = std::move(value);
    notify({RowChangeKind::changed, _keys[index], &_items[index]});
  }
  // Removes every item for which predicate(position, item) holds, visiting them in order; the
  // observers hear of each once all are gone.
  template <class Predicate>
  void removeWhereAt(Predicate predicate) {
    std::vector<Key> removed;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < _items.size(); ++i) {
      if (predicate(i, std::as_const(_items[i]))) {
        removed.push_back(_keys[i]);
        continue;
      }
      if (kept != i) {
        _items[kept] = std::move(_items[i]);
        _keys[kept] = _keys[i];
      }
      ++kept;
    }
    _items.resize(kept);
    _keys.resize(kept);
    for (const auto key : removed) notify({RowChangeKind::removed, key, nullptr});
  }
  void eraseAt(std::size_t index) {
    const auto key = _keys.at(index);
    _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(index));
    _keys.erase(_keys.begin() + static_cast<std::ptrdiff_t>(index));
    notify({RowChangeKind::removed, key, nullptr});
  }
  void clear() {
    removeWhereAt([](std::size_t, const T&) { return true; });
  }

 private:
  void notify(const Change& change) {
    // Copy so an observer may unobserve itself while being called.
    auto observers = _observers;
    for (auto& [id, observer] : observers) observer(change);
  }

  std::vector<T> _items;
  std::vector<Key> _keys;  // by position, as the items
  Key _lastKey = 0;
  std::map<ObserverId, Observer> _observers;
  ObserverId _nextId = 0;
};

}  // namespace skiffline
