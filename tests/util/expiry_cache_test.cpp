#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "util/expiry_cache.hpp"
#include "support/manual_clock.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

constexpr auto kLifetime = 30s;

TEST(ExpiryCache, EntryLivesUntilItsExpiryTimeAndNotAfter) {
  ManualClock clock;
  ExpiryCache cache(clock);
  cache.create("peer", "value", kLifetime);

  clock.advance(29s);
  EXPECT_EQ(cache.read("peer"), "value");
  clock.advance(1s);  // exactly at the expiry time: not before now, still live
  EXPECT_EQ(cache.read("peer"), "value");
  clock.advance(1ns);
  EXPECT_EQ(cache.read("peer"), std::nullopt);
}

TEST(ExpiryCache, AtItsCapacityTheEntryStoredLongestAgoGoesFirst) {
  ManualClock clock;
  ExpiryCache cache(clock, 3);
  cache.create("a", "", kLifetime);
  cache.create("b", "", kLifetime);
  cache.create("c", "", kLifetime);
  cache.create("a", "", kLifetime);  // stored again: now the newest
  cache.create("d", "", kLifetime);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.read("b").has_value());
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(cache.read(kept).has_value()) << kept;
}

TEST(ExpiryCache, MissingKeyReadsAsNone) {
  ManualClock clock;
  ExpiryCache cache(clock);
  EXPECT_EQ(cache.read("nobody"), std::nullopt);
}

TEST(ExpiryCache, CreatingAgainReplacesValueAndPushesExpiryForward) {
  ManualClock clock;
  ExpiryCache cache(clock);
  cache.create("peer", "first", kLifetime);
  clock.advance(20s);
  cache.create("peer", "second", kLifetime);

  clock.advance(29s);  // 49 s after the first create, 29 s after the second
  EXPECT_EQ(cache.read("peer"), "second");
  clock.advance(2s);
  EXPECT_EQ(cache.read("peer"), std::nullopt);
}

TEST(ExpiryCache, ReadRemovesAnExpiredEntry) {
  ManualClock clock;
  ExpiryCache cache(clock);
  cache.create("gone", "", kLifetime);
  cache.create("kept", "", 2 * kLifetime);
  clock.advance(31s);

  EXPECT_EQ(cache.read("gone"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.read("kept"), "");
}

TEST(ExpiryCache, ManyUnreadExpiredEntriesDoNotAccumulate) {
  ManualClock clock;
  ExpiryCache cache(clock);
  constexpr int kRenamedPeers = 10'000;
  for (int i = 0; i < kRenamedPeers; ++i) {
    cache.create("alias-" + std::to_string(i), "", kLifetime);
    clock.advance(1s);
  }
  // Only the last ~30 are live; the sweep keeps at most a small multiple of those.
  EXPECT_LT(cache.size(), 200u);
  EXPECT_EQ(cache.read("alias-9999"), "");
}

}  // namespace
}  // namespace skiffline
