// The changes a follower of a list is handed: in order, one row's changes taken together.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/row_changes.hpp"

namespace skiffline {
namespace {

using enum RowChangeKind;

struct Step {
  RowChangeKind kind;
  int id;
  std::string values;  // empty for a removal
  bool operator==(const Step&) const = default;
};

using Changes = RowChanges<int, std::string>;

void put(Changes& changes, const Step& step) {
  if (step.kind == added) changes.added(step.id, step.values);
  if (step.kind == changed) changes.changed(step.id, step.values);
  if (step.kind == removed) changes.removed(step.id);
}

std::vector<Step> told(const Changes& changes) {
  std::vector<Step> steps;
  changes.forEach([&](const auto& change) {
    steps.push_back({change.kind, change.id, change.values});
  });
  return steps;
}

TEST(RowChanges, ARowsChangesBeforeTheFollowerTakesThemAreToldTogether) {
  const struct {
    const char* name;
    std::vector<Step> happened;
    std::vector<Step> told;
  } cases[] = {
      {"each row on its own", {{added, 1, "a"}, {changed, 2, "b"}, {removed, 3, ""}},
       {{added, 1, "a"}, {changed, 2, "b"}, {removed, 3, ""}}},
      {"added, then changed: added with the newest", {{added, 1, "a"}, {changed, 1, "a2"}},
       {{added, 1, "a2"}}},
      {"changed twice: once, the newest", {{changed, 1, "a"}, {changed, 1, "a2"}},
       {{changed, 1, "a2"}}},
      {"added, then removed: nothing", {{added, 1, "a"}, {added, 2, "b"}, {removed, 1, ""}},
       {{added, 2, "b"}}},
      {"changed, then removed: removed", {{changed, 1, "a"}, {removed, 1, ""}}, {{removed, 1, ""}}},
      {"removed, then added again: gone, then new at the end",
       {{changed, 1, "a"}, {added, 2, "b"}, {removed, 1, ""}, {added, 1, "c"}},
       {{removed, 1, ""}, {added, 2, "b"}, {added, 1, "c"}}},
      {"removed, added and changed again", {{removed, 1, ""}, {added, 1, "c"}, {changed, 1, "d"}},
       {{removed, 1, ""}, {added, 1, "d"}}},
  };
  for (const auto& c : cases) {
    Changes one;
    for (const auto& step : c.happened) put(one, step);
    EXPECT_EQ(told(one), c.told) << c.name;
    // Handed over in two batches that the follower takes at once: the same.
    Changes first;
    Changes second;
    for (std::size_t i = 0; i < c.happened.size(); ++i)
      put(i < c.happened.size() / 2 ? first : second, c.happened[i]);
    first.absorb(std::move(second));
    EXPECT_EQ(told(first), c.told) << c.name << ", in two batches";
  }
}

// A flood of rows that come and go while the follower is busy: what waits stays as small as
// what it is about.
TEST(RowChanges, RowsThatCameAndWentLeaveNothingWaiting) {
  Changes changes;
  changes.added(0, "kept");
  for (int i = 1; i <= 10'000; ++i) {
    changes.added(i, "x");
    changes.changed(i, "y");
    changes.removed(i);
  }
  EXPECT_FALSE(changes.empty());
  EXPECT_EQ(told(changes), (std::vector<Step>{{added, 0, "kept"}}));
  Changes none;
  none.added(1, "x");
  none.removed(1);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace skiffline
