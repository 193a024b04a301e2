#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/position_index.hpp"

namespace skiffline {

// A map from text to V that remembers insertion order: JSON members, the files of a
// session and the tokens of an answer all keep the order in which the peer listed them.
// Replacing a value keeps its place; erasing keeps the order of the others. Equality and
// hash ignore the order.
//
// The state is immutable by convention: every change to a session makes a new state from
// the old one. So copies share everything: copying a map costs one reference count, and
// changing one value of a shared map copies a few dozen pointers (the chunk list and the
// one chunk of entry pointers that holds it) and that one entry, never the other values.
// A session of thousands of files thus pays per upload about the same as one of ten.
//
// Most maps hold a handful of entries, so lookups scan the entries; a hash index is built
// only once a map grows past kIndexThreshold entries. Replacing a value leaves the index
// alone, so it stays shared too.
template <class V>
class OrderedMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using size_type = std::size_t;

  static constexpr size_type kIndexThreshold = 16;

 private:
  // Entries live in chunks of kChunkSize; every chunk but the last is full, so the entry at
  // position p is chunks[p / kChunkSize][p % kChunkSize].
  static constexpr size_type kChunkSize = 64;
  using EntryPointer = std::shared_ptr<value_type>;
  using Chunk = std::vector<EntryPointer>;
  // At most three quarters full.
  using Index = PositionIndex<6>;
  struct Body {
    std::vector<std::shared_ptr<Chunk>> chunks;
    size_type size = 0;
    std::shared_ptr<Index> index;  // null while the map is small

    const EntryPointer& at(size_type position) const {
      return (*chunks[position / kChunkSize])[position % kChunkSize];
    }
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = OrderedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *_body->at(_position); }
    pointer operator->() const { return _body->at(_position).get(); }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return ++_position, *this; }
    const_iterator operator++(int) { return std::exchange(*this, std::next(*this)); }
    const_iterator& operator--() { return --_position, *this; }
    const_iterator operator--(int) { return std::exchange(*this, std::prev(*this)); }
    const_iterator& operator+=(difference_type n) {
      _position = static_cast<size_type>(static_cast<difference_type>(_position) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a._position) - static_cast<difference_type>(b._position);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a._position == b._position;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a._position <=> b._position;
    }

   private:
    friend class OrderedMap;
    const_iterator(const Body* body, size_type position) : _body(body), _position(position) {}
    const Body* _body = nullptr;
    size_type _position = 0;
  };

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const auto& [key, value] : entries) insertOrAssign(key, value);
  }

  [[nodiscard]] size_type size() const noexcept { return _body ? _body->size : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(_body.get(), 0); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(_body.get(), size()); }

  // Calls visit(position, entry), in order, for every entry that `before` does not hold at the
  // same place: those changed since `before` was a copy of this map, and those added since. Chunks
  // both maps still share are passed over whole, so a few changes among many entries cost little.
  template <class Visit>
  void forEachChangedSince(const OrderedMap& before, Visit&& visit) const {
    if (!_body) return;
    const Body* old = before._body.get();
    for (size_type chunk = 0; chunk < _body->chunks.size(); ++chunk) {
      const auto& entries = _body->chunks[chunk];
      if (old != nullptr && chunk < old->chunks.size() && old->chunks[chunk] == entries) continue;
      for (size_type i = 0; i < entries->size(); ++i) {
        const size_type position = chunk * kChunkSize + i;
        if (old != nullptr && position < old->size && old->at(position) == (*entries)[i]) continue;
        visit(position, *(*entries)[i]);
      }
    }
  }

  // The same entries in a map that shares nothing with this one (a value that shares is
  // copied as its type copies).
  [[nodiscard]] OrderedMap unshared() const {
    OrderedMap copy;
    copy.reserve(size());
    for (const auto& [key, value] : *this) copy.insertOrAssign(key, value);
    return copy;
  }

  void reserve(size_type count) { ownBody().chunks.reserve((count + kChunkSize - 1) / kChunkSize); }

  [[nodiscard]] const V* find(std::string_view key) const {
    const auto position = indexOf(key);
    return position == npos ? nullptr : &_body->at(position)->second;
  }
  // The entry of `key`, as it is now, for as long as the caller holds it: a later change of the
  // map writes a copy. None when the key is not there.
  [[nodiscard]] std::shared_ptr<const value_type> share(std::string_view key) const {
    const auto position = indexOf(key);
    return position == npos ? nullptr : _body->at(position);
  }
  // For writing through the pointer: the value (and only it) is unshared first.
  [[nodiscard]] V* find(std::string_view key) {
    const auto position = indexOf(key);
    return position == npos ? nullptr : &ownEntry(position)->second;
  }
  // Where `key` stands in insertion order; none when it is not there.
  [[nodiscard]] std::optional<size_type> positionOf(std::string_view key) const {
    const auto position = indexOf(key);
    return position == npos ? std::nullopt : std::optional<size_type>(position);
  }
  // The value at `position` in insertion order, for writing; as find(), it is unshared first.
  [[nodiscard]] V& valueAt(size_type position) { return ownEntry(position)->second; }
  [[nodiscard]] bool contains(std::string_view key) const { return indexOf(key) != npos; }

  [[nodiscard]] const V& at(std::string_view key) const {
    if (const V* value = find(key)) return *value;
    throw std::out_of_range("OrderedMap has no key " + std::string(key));
  }

  // Adds the entry at the end, or replaces the value of an existing key in place.
  // Returns true when the key was new.
  bool insertOrAssign(std::string key, V value) {
    if (const auto position = indexOf(key); position != npos) {
      // A fresh entry rather than a write into a shared one: the old value stays with
      // whoever else holds it.
      ownSlot(position) = std::make_shared<value_type>(std::move(key), std::move(value));
      return false;
    }
    Body& body = ownBody();
    if (body.size % kChunkSize == 0) body.chunks.push_back(std::make_shared<Chunk>());
    ownChunk(body, body.chunks.size() - 1)
        .push_back(std::make_shared<value_type>(std::move(key), std::move(value)));
    ++body.size;
    if (body.index) {
      ownIndex(body).add(body.at(body.size - 1)->first, body.size - 1);
    } else if (body.size > kIndexThreshold) {
      rebuildIndex(body);
    }
    return true;
  }

  // Returns true when the key was present. Rare (nothing erases in bulk), so the chunks
  // are simply laid out again.
  bool erase(std::string_view key) {
    const auto position = indexOf(key);
    if (position == npos) return false;
    Body& body = ownBody();
    std::vector<EntryPointer> rest;
    rest.reserve(body.size - 1);
    for (size_type i = 0; i < body.size; ++i) {
      if (i != position) rest.push_back(body.at(i));
    }
    body.chunks.clear();
    body.size = 0;
    for (auto& entry : rest) {
      if (body.size % kChunkSize == 0) body.chunks.push_back(std::make_shared<Chunk>());
      body.chunks.back()->push_back(std::move(entry));
      ++body.size;
    }
    if (body.size > kIndexThreshold) {
      rebuildIndex(body);
    } else {
      body.index.reset();
    }
    return true;
  }

  friend bool operator==(const OrderedMap& left, const OrderedMap& right) {
    if (left.size() != right.size()) return false;
    if (left._body == right._body) return true;
    return std::all_of(left.begin(), left.end(), [&right](const value_type& entry) {
      const V* other = right.find(entry.first);
      return other != nullptr && *other == entry.second;
    });
  }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);

  // use_count() == 1 means no other map can see this body, chunk or entry, and none can
  // start to while we hold the only reference, so it is ours to write in place. All the copies
  // of one map live on one thread (a session's on the core's); another thread gets values made
  // from it, never a copy that shares with it, so the count needs no ordering.
  template <class T>
  static bool shared(const std::shared_ptr<T>& pointer) {
    return pointer.use_count() > 1;
  }

  Body& ownBody() {
    if (!_body) {
      _body = std::make_shared<Body>();
    } else if (shared(_body)) {
      _body = std::make_shared<Body>(*_body);
    }
    return *_body;
  }

  static Chunk& ownChunk(Body& body, size_type chunk) {
    auto& pointer = body.chunks[chunk];
    if (shared(pointer)) pointer = std::make_shared<Chunk>(*pointer);
    return *pointer;
  }

  EntryPointer& ownSlot(size_type position) {
    return ownChunk(ownBody(), position / kChunkSize)[position % kChunkSize];
  }

  EntryPointer& ownEntry(size_type position) {
    EntryPointer& entry = ownSlot(position);
    if (shared(entry)) entry = std::make_shared<value_type>(*entry);
    return entry;
  }

  static Index& ownIndex(Body& body) {
    if (shared(body.index)) body.index = std::make_shared<Index>(*body.index);
    return *body.index;
  }

  [[nodiscard]] size_type indexOf(std::string_view key) const {
    if (!_body) return npos;
    if (const Index* index = _body->index.get()) {
      return index
          ->find(key, [this](size_type i) -> std::string_view { return _body->at(i)->first; })
          .value_or(npos);
    }
    for (size_type i = 0; i < _body->size; ++i) {
      if (_body->at(i)->first == key) return i;
    }
    return npos;
  }

  static void rebuildIndex(Body& body) {
    body.index = std::make_shared<Index>(Index::of(
        body.size, [&body](size_type i) -> std::string_view { return body.at(i)->first; }));
  }

  std::shared_ptr<Body> _body;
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
