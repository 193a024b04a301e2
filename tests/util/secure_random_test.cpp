#include <array>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/secure_random.hpp"

namespace skiffline {
namespace {

TEST(SecureRandom, AlphanumericHasTheAskedLengthAndAlphabet) {
  for (const std::size_t length : {0u, 1u, 6u, 32u, 1000u}) {
    const auto text = randomAlphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_not_of(kAlphanumeric), std::string::npos) << text;
  }
}

// Bounds at thirteen standard deviations either side of the fair count (16129, sd ~125)
// cannot flake, yet catch a missing character and also the classic `byte % 62` bias,
// which would give each of the first eight characters ~19500.
TEST(SecureRandom, EveryCharacterIsEquallyLikely) {
  constexpr std::size_t kDraws = 1'000'000;
  constexpr std::size_t kLow = 14'500;
  constexpr std::size_t kHigh = 17'800;
  const auto text = randomAlphanumeric(kDraws);
  std::array<std::size_t, 256> counts{};
  for (const unsigned char c : text) ++counts[c];
  for (const char c : kAlphanumeric) {
    EXPECT_GT(counts[static_cast<unsigned char>(c)], kLow) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], kHigh) << c;
  }
}

TEST(SecureRandom, UuidIsVersionFourInLowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto uuid = newUuidV4();
    EXPECT_THAT(uuid, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace skiffline
