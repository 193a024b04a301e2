#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace skiffline {

enum class RowChangeKind { added, changed, removed };

// One change of a list that a follower keeps for itself: a row by id came, changed, or went.
// `values` are the row's as they are now (for a removal, left empty).
template <class Id, class Values>
struct RowChange {
  RowChangeKind kind = RowChangeKind::added;
  Id id{};
  Values values{};
};

// The changes of a list since its follower last took them, in the order they happened, carried
// by value from the thread that owns the list to the one that follows it. Changes of one row
// that come before the follower takes them are taken together: a row added and then changed is
// told added with its newest values, one added and then removed is not told at all. So what
// waits holds at most one change per row, and one removal besides for a row removed and added
// again (it moved to the end), however often the rows changed meanwhile.
//
// Values that have `absorb(Values newer)` take a newer change into an older one themselves (a
// transfer's files); others are replaced by the newer values.
template <class Id, class Values>
class RowChanges {
 public:
  using Change = RowChange<Id, Values>;

  void added(Id id, Values values) { put(RowChangeKind::added, std::move(id), std::move(values)); }
  void changed(Id id, Values values) {
    put(RowChangeKind::changed, std::move(id), std::move(values));
  }
  void removed(Id id) { put(RowChangeKind::removed, std::move(id), Values{}); }

  // Takes in the changes that followed ours.
  void absorb(RowChanges newer) {
    for (auto& change : newer._changes) {
      if (change) put(change->kind, std::move(change->id), std::move(change->values));
    }
  }

  [[nodiscard]] bool empty() const { return _changes.size() == _holes; }

  // Calls visit(change) for each change, in order.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const auto& change : _changes) {
      if (change) visit(*change);
    }
  }
  template <class Visit>
  void forEach(Visit&& visit) {
    for (auto& change : _changes) {
      if (change) visit(*change);
    }
  }

 private:
  void put(RowChangeKind kind, Id id, Values values) {
    const auto pending = _pending.find(id);
    if (pending == _pending.end()) {
      append(kind, std::move(id), std::move(values));
      return;
    }
    auto& waiting = _changes[pending->second];
    if (kind == RowChangeKind::removed) {
      // Never told: nothing to remove. Told before: a removal is all that is left to tell.
      const bool wasAdded = waiting->kind == RowChangeKind::added;
      _pending.erase(pending);
      if (wasAdded) {
        waiting.reset();
        compactIfSparse();
      } else {
        waiting = Change{RowChangeKind::removed, std::move(id), Values{}};
      }
      return;
    }
    if (waiting->kind == RowChangeKind::removed || kind == RowChangeKind::added) {
      // Gone and come back: it is told gone, then new, at the end.
      _pending.erase(pending);
      append(kind, std::move(id), std::move(values));
      return;
    }
    if constexpr (requires(Values& older, Values newer) { older.absorb(std::move(newer)); }) {
      waiting->values.absorb(std::move(values));
    } else {
      waiting->values = std::move(values);
    }
  }

  void append(RowChangeKind kind, Id id, Values values) {
    if (kind != RowChangeKind::removed) _pending.insert_or_assign(id, _changes.size());
    _changes.push_back(Change{kind, std::move(id), std::move(values)});
  }

  // A flood of rows that came and went leaves holes; past half, the list is laid out again.
  void compactIfSparse() {
    ++_holes;
    if (_holes * 2 < _changes.size()) return;
    std::vector<std::optional<Change>> kept;
    kept.reserve(_changes.size() - _holes);
    for (auto& change : _changes) {
      if (!change) continue;
      if (change->kind != RowChangeKind::removed) _pending[change->id] = kept.size();
      kept.push_back(std::move(change));
    }
    _changes = std::move(kept);
    _holes = 0;
  }

  std::vector<std::optional<Change>> _changes;
  std::map<Id, std::size_t> _pending;  // the waiting addition or change of each id
  std::size_t _holes = 0;
};

}  // namespace skiffline
