#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/dto/prepare_upload_response_dto.hpp"
#include "util/ordered_map.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

std::vector<std::string> keysOf(const OrderedMap<int>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Below and above the size at which the map starts keeping a hash index, and across the
// boundaries of the chunks its entries are kept in.
class OrderedMapSizes : public ::testing::TestWithParam<int> {};

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_P(OrderedMapSizes, KeepsInsertionOrderThroughReplaceAndErase) {
  const int count = GetParam();
  OrderedMap<int> map;
  std::vector<std::string> expected;
  for (int i = count; i > 0; --i) {
    EXPECT_TRUE(map.insertOrAssign("k" + std::to_string(i), i));
    expected.push_back("k" + std::to_string(i));
  }
  EXPECT_FALSE(map.insertOrAssign("k1", 100));  // replaced in place, still last
  EXPECT_EQ(map.at("k1"), 100);
  EXPECT_TRUE(map.erase("k" + std::to_string(count)));
  expected.erase(expected.begin());
  EXPECT_FALSE(map.erase("absent"));
  EXPECT_EQ(keysOf(map), expected);
  for (int i = 2; i < count; ++i) ASSERT_EQ(*map.find("k" + std::to_string(i)), i);
  EXPECT_EQ(map.find("absent"), nullptr);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// Copies share their entries; a change through any way of writing must reach only the copy
// it was made on, and neither copy's order or lookups may see the other's change.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_P(OrderedMapSizes, ChangingACopyLeavesTheOriginalAlone) {
  const int count = GetParam();
  OrderedMap<int> original;
  for (int i = 0; i < count; ++i) original.insertOrAssign("k" + std::to_string(i), i);
  const auto originalKeys = keysOf(original);

  OrderedMap<int> copy = original;
  *copy.find("k0") = -1;
  copy.insertOrAssign("k1", -2);
  copy.insertOrAssign("new", -3);
  copy.erase("k2");
  OrderedMap<int> copyOfCopy = copy;
  *copyOfCopy.find("new") = -4;

  EXPECT_EQ(keysOf(original), originalKeys);
  for (int i = 0; i < count; ++i) ASSERT_EQ(original.at("k" + std::to_string(i)), i);
  EXPECT_FALSE(original.contains("new"));
  EXPECT_EQ(copy.at("k0"), -1);
  EXPECT_EQ(copy.at("k1"), -2);
  EXPECT_EQ(copy.at("new"), -3);
  EXPECT_FALSE(copy.contains("k2"));
  EXPECT_EQ(copy.size(), original.size());
  EXPECT_EQ(copyOfCopy.at("new"), -4);
  EXPECT_NE(copy, original);
  EXPECT_EQ(OrderedMap<int>(original), original);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// What a follower of a map that changes one entry at a time sees: the changed and the new
// entries, in order, whether the map had a copy of its own or was written in place since.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_P(OrderedMapSizes, TellsWhatChangedSinceACopy) {
  const int count = GetParam();
  OrderedMap<int> map;
  for (int i = 0; i < count; ++i) map.insertOrAssign("k" + std::to_string(i), i);
  const auto changedSince = [&](const OrderedMap<int>& before) {
    std::vector<std::string> keys;
    map.forEachChangedSince(before, [&](std::size_t position, const auto& entry) {
      EXPECT_EQ(&*(map.begin() + static_cast<std::ptrdiff_t>(position)), &entry);
      keys.push_back(entry.first);
    });
    return keys;
  };
  EXPECT_EQ(changedSince({}), keysOf(map));

  const OrderedMap<int> before = map;
  EXPECT_TRUE(changedSince(before).empty());
  const auto last = "k" + std::to_string(count - 1);
  *map.find(last) = -1;
  *map.find("k0") = -2;
  map.insertOrAssign("new", -3);
  EXPECT_EQ(changedSince(before), (std::vector<std::string>{"k0", last, "new"}));
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

INSTANTIATE_TEST_SUITE_P(OrderedMap, OrderedMapSizes, ::testing::Values(3, 17, 40, 150, 2000));

TEST(OrderedMap, EqualityAndHashIgnoreOrder) {
  const OrderedMap<std::string> forward{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  const OrderedMap<std::string> backward{{"c", "3"}, {"b", "2"}, {"a", "1"}};
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(std::hash<OrderedMap<std::string>>{}(forward),
            std::hash<OrderedMap<std::string>>{}(backward));
  EXPECT_NE(forward, (OrderedMap<std::string>{{"a", "1"}, {"b", "2"}, {"c", "4"}}));
  EXPECT_NE(forward, (OrderedMap<std::string>{{"a", "1"}, {"b", "2"}}));

  const PrepareUploadResponseDto first{.sessionId = "s", .files = forward};
  const PrepareUploadResponseDto second{.sessionId = "s", .files = backward};
  EXPECT_EQ(first, second);
  EXPECT_EQ(hashCode(first), hashCode(second));
  EXPECT_EQ(std::hash<PrepareUploadResponseDto>{}(first),
            std::hash<PrepareUploadResponseDto>{}(second));
}

}  // namespace
}  // namespace skiffline
