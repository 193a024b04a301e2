#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/colliding_text.hpp"
#include "util/keyed_hash.hpp"
#include "util/position_index.hpp"

namespace skiffline {
namespace {

using test::collidingTexts;
using test::TextBytes;

// Enough for a walk over all earlier keys to show (n² / 2 comparisons), few enough to find in
// a moment.
constexpr std::size_t kColliding = 4000;

struct Kind {
  const char* name;
  TextBytes bytes;
};
constexpr Kind kKinds[] = {{"printable", TextBytes::printable}, {"ascii", TextBytes::ascii}};

// What the tables below are up against: texts the standard hash cannot tell apart.
TEST(KeyedHash, TellsApartTextsThatAllHaveOneStandardHash) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const auto texts = collidingTexts(kColliding, kind.bytes);
    ASSERT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), kColliding);
    std::set<std::size_t> standard;
    std::set<std::uint64_t> keyed;
    for (const auto& text : texts) {
      standard.insert(std::hash<std::string_view>{}(text));
      standard.insert(std::hash<std::string>{}(text));
      keyed.insert(keyedHash(text));
      EXPECT_EQ(keyedHash(text), KeyedHash{}(std::string(text)));  // the same for the same text
    }
    EXPECT_EQ(standard.size(), 1U);
    EXPECT_EQ(keyed.size(), kColliding);
  }
}

// The index behind the file table and the ordered map reads a key (keyAt) only where a cell's
// half of the hash matches: for keys all alike under the standard hash, that was every cell of
// the run, and each key was compared with all before it.
TEST(PositionIndex, ReadsAboutOneKeyPerLookUpOfCollidingKeys) {
  enum class Built { whole, oneByOne };
  for (const auto& kind : kKinds) {
    for (const auto built : {Built::whole, Built::oneByOne}) {
      SCOPED_TRACE(std::string(kind.name) + (built == Built::whole ? ", whole" : ", one by one"));
      const auto all = collidingTexts(2 * kColliding, kind.bytes);
      const std::vector<std::string> keys(all.begin(), all.begin() + kColliding);
      const std::vector<std::string> absent(all.begin() + kColliding, all.end());
      std::size_t reads = 0;
      const auto keyAt = [&](std::size_t position) -> std::string_view {
        ++reads;
        return keys.at(position);
      };
      PositionIndex<7> index;
      if (built == Built::whole) {
        index = PositionIndex<7>::of(keys.size(), keyAt);
      } else {
        for (std::size_t i = 0; i < keys.size(); ++i) index.add(keys[i], i);
      }
      reads = 0;  // of() reads each key once to place it
      for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(index.find(keys[i], keyAt), i);
      for (const auto& key : absent) ASSERT_EQ(index.find(key, keyAt), std::nullopt);
      // One read per key found, and a few spare for the odd shared half.
      EXPECT_LE(reads, keys.size() + keys.size() / 64);
    }
  }
}

// The standard containers of peers' names and addresses, under the keyed hash: colliding names
// spread over the buckets as any names do, where one bucket held them all.
TEST(TextMap, SpreadsCollidingNamesOverItsBuckets) {
  const auto names = collidingTexts(kColliding);
  TextMap<int> counters;
  TextSet seen;
  TextViewSet views;
  for (const auto& name : names) {
    counters[name] = 1;
    seen.insert(name);
    views.insert(name);
  }
  const auto largestBucket = [](const auto& table) {
    std::size_t largest = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b)
      largest = std::max(largest, table.bucket_size(b));
    return largest;
  };
  // Of 4,000 random keys in as many buckets, the fullest holds about 7.
  constexpr std::size_t kFullestBucket = 16;
  EXPECT_LE(largestBucket(counters), kFullestBucket);
  EXPECT_LE(largestBucket(seen), kFullestBucket);
  EXPECT_LE(largestBucket(views), kFullestBucket);
  // Found by a view, without a string made for it.
  EXPECT_TRUE(counters.contains(std::string_view(names.front())));
  EXPECT_TRUE(seen.contains(std::string_view(names.back())));
  EXPECT_EQ(counters.size(), kColliding);
}

}  // namespace
}  // namespace skiffline
