#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skiffline_core/model/dto/prepare_upload_response_dto.hpp"
#include "skiffline_core/model/ordered_map.hpp"

namespace skiffline {
namespace {

std::vector<std::string> keysOf(const OrderedMap<int>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Below and above the size at which the map starts keeping a hash index.
class OrderedMapSizes : public ::testing::TestWithParam<int> {};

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

INSTANTIATE_TEST_SUITE_P(OrderedMap, OrderedMapSizes, ::testing::Values(3, 17, 40));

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
