#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace skiffline {

// A map from text to V that remembers insertion order: JSON members, the files of a
// session and the tokens of an answer all keep the order in which the peer listed them.
// Replacing a value keeps its place; erasing keeps the order of the others. Equality and
// hash ignore the order.
//
// Most maps hold a handful of entries, so lookups scan the entries; a hash index is built
// only once a map grows past kIndexThreshold entries.
template <class V>
class OrderedMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using size_type = std::size_t;

  static constexpr size_type kIndexThreshold = 16;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const auto& [key, value] : entries) insertOrAssign(key, value);
  }

  [[nodiscard]] size_type size() const noexcept { return _entries.size(); }
  [[nodiscard]] bool empty() const noexcept { return _entries.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return _entries.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return _entries.end(); }

  void reserve(size_type count) { _entries.reserve(count); }

  [[nodiscard]] const V* find(std::string_view key) const {
    const auto position = indexOf(key);
    return position == npos ? nullptr : &_entries[position].second;
  }
  [[nodiscard]] V* find(std::string_view key) {
    const auto position = indexOf(key);
    return position == npos ? nullptr : &_entries[position].second;
  }
  [[nodiscard]] bool contains(std::string_view key) const { return indexOf(key) != npos; }

  [[nodiscard]] const V& at(std::string_view key) const {
    if (const V* value = find(key)) return *value;
    throw std::out_of_range("OrderedMap has no key " + std::string(key));
  }

  // Adds the entry at the end, or replaces the value of an existing key in place.
  // Returns true when the key was new.
  bool insertOrAssign(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return false;
    }
    _entries.emplace_back(std::move(key), std::move(value));
    if (!_index.empty()) {
      _index.emplace(_entries.back().first, _entries.size() - 1);
    } else if (_entries.size() > kIndexThreshold) {
      rebuildIndex();
    }
    return true;
  }

  // Returns true when the key was present.
  bool erase(std::string_view key) {
    const auto position = indexOf(key);
    if (position == npos) return false;
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(position));
    if (_entries.size() > kIndexThreshold) {
      rebuildIndex();
    } else {
      _index.clear();
    }
    return true;
  }

  friend bool operator==(const OrderedMap& left, const OrderedMap& right) {
    if (left.size() != right.size()) return false;
    return std::all_of(left.begin(), left.end(), [&right](const value_type& entry) {
      const V* other = right.find(entry.first);
      return other != nullptr && *other == entry.second;
    });
  }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  [[nodiscard]] size_type indexOf(std::string_view key) const {
    if (!_index.empty()) {
      const auto found = _index.find(key);
      return found == _index.end() ? npos : found->second;
    }
    for (size_type i = 0; i < _entries.size(); ++i) {
      if (_entries[i].first == key) return i;
    }
    return npos;
  }

  void rebuildIndex() {
    _index.clear();
    _index.reserve(_entries.size());
    for (size_type i = 0; i < _entries.size(); ++i) _index.emplace(_entries[i].first, i);
  }

  std::vector<value_type> _entries;
  std::unordered_map<std::string, size_type, KeyHash, std::equal_to<>> _index;
};

}  // namespace skiffline

// Order-independent: each entry is hashed on its own and the results are summed.
template <class V>
struct std::hash<skiffline::OrderedMap<V>> {
  std::size_t operator()(const skiffline::OrderedMap<V>& map) const {
    std::size_t sum = map.size();
    for (const auto& [key, value] : map) {
      std::size_t entry = std::hash<std::string>{}(key);
      entry ^= std::hash<V>{}(value) + 0x9e3779b97f4a7c15ULL + (entry << 6) + (entry >> 2);
      sum += entry;
    }
    return sum;
  }
};
