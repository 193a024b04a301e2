#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/keyed_hash.hpp"

namespace skiffline {

// Finds entries by key in a table that keeps them by position (OrderedMap, FileTable), through
// open addressing over positions: each cell holds a position + 1 (0: free) below the upper half
// of its key's hash, so a probe reads an entry's key only when the halves match. A table of
// 100,000 entries pays a few bytes per entry for it, not a second copy of every key. The keys
// stay with the table, which hands them in as `keyAt(position)`. The keys are a peer's (the ids
// of an offer), so the hash is the process's keyed one: under a hash a peer can compute, it
// could send ids that all share one half and one run of cells, and each would be compared with
// all before it.
//
// At most `FullEighths` / 8 of the cells are used: fewer cells for more probes.
template <unsigned FullEighths>
class PositionIndex {
  static_assert(FullEighths > 0 && FullEighths < 8);

 public:
  // The index of positions 0 to count - 1.
  template <class KeyAt>
  static PositionIndex of(std::size_t count, KeyAt&& keyAt) {
    PositionIndex index;
    std::size_t cells = kMinCells;
    while (cells * FullEighths < count * 8) cells *= 2;
    index._cells.assign(cells, 0);
    for (std::size_t i = 0; i < count; ++i) index.place(keyAt(i), i);
    return index;
  }

  // The position holding `key`; none when there is none.
  template <class KeyAt>
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key, KeyAt&& keyAt) const {
    const auto half = hashHalf(key);
    const auto mask = _cells.size() - 1;
    for (auto cell = half & mask;; cell = (cell + 1) & mask) {
      const auto held = _cells[cell];
      if (held == 0) return std::nullopt;
      const auto position = static_cast<std::size_t>(held & kPositionMask) - 1;
      if ((held >> kPositionBits) == half && keyAt(position) == key) return position;
    }
  }

  void add(std::string_view key, std::size_t position) {
    if ((_used + 1) * 8 > _cells.size() * FullEighths) {
      // Twice the cells; the halves kept in the cells place them again without their keys.
      std::vector<std::uint64_t> grown(std::max(_cells.size() * 2, kMinCells), 0);
      for (const auto held : _cells) {
        if (held != 0) placeCell(grown, held);
      }
      _cells = std::move(grown);
    }
    place(key, position);
  }

 private:
  static constexpr std::size_t kMinCells = 64;
  static constexpr unsigned kPositionBits = 32;
  static constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;

  static std::uint64_t hashHalf(std::string_view key) {
    const std::uint64_t hash = keyedHash(key);
    return (hash ^ (hash >> kPositionBits)) & kPositionMask;
  }

  static void placeCell(std::vector<std::uint64_t>& cells, std::uint64_t held) {
    const auto mask = cells.size() - 1;
    auto cell = (held >> kPositionBits) & mask;
    while (cells[cell] != 0) cell = (cell + 1) & mask;
    cells[cell] = held;
  }

  void place(std::string_view key, std::size_t position) {
    placeCell(_cells, (hashHalf(key) << kPositionBits) | (std::uint64_t{position} + 1));
    ++_used;
  }

  std::vector<std::uint64_t> _cells;  // a power of two of them
  std::size_t _used = 0;
};

}  // namespace skiffline
