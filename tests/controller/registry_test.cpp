// The nearby-device list: merging heard devices, dropping quiet ones, Refresh. The steps
// are driven directly on the test thread with a manual clock; no sockets, no start.

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "controller/skiffline_controller.hpp"
#include "util/expiry_cache.hpp"
#include "support/manual_clock.hpp"
#include "util/process_values.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

// Feeds hand-made devices through merge, removeExpired and refresh, then reads the resulting list
// back through devices(). Time moves only where a test advances the clock, and work posted to the
// core runs only where a test polls it, so each step's effect can be checked on its own. The list
// holds the devices, while the cache, keyed by alias, tells which entries are still fresh. The
// last test covers startServer, which gives this device its alias.
Device device(std::string alias, std::string fingerprint, std::string ip) {
  return Device{.ip = std::move(ip),
                .version = "2.0",
                .port = 53317,
                .fingerprint = std::move(fingerprint),
                .alias = std::move(alias)};
}

std::vector<std::string> aliases(SkifflineController& controller) {
  std::vector<std::string> result;
  for (const auto& d : controller.devices().items()) {
    result.push_back(d.alias);
  }
  return result;
}

class Registry : public ::testing::Test {
 protected:
  ManualClock clock;
  ExpiryCache cache{clock};
  boost::asio::io_context core;
  ProcessValues values;
  // Declared last because options() takes the addresses of values and cache and an executor of
  // core, which must exist by then. Being last, it is also destroyed first, before the things it
  // points to.
  SkifflineController controller{options()};

  ControllerOptions options() {
    return {.core = core.get_executor(), .values = &values, .cache = &cache, .startServer = [] {}};
  }
};

TEST_F(Registry, AppendsDevicesInTheOrderHeard) {
  controller.merge(device("A", "FA", "10.0.0.1"));
  controller.merge(device("B", "FB", "10.0.0.2"));
  EXPECT_EQ(aliases(controller), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Registry, ReplacesInPlaceWhenFingerprintOrIpMatches) {
  const std::pair<std::string, Device> cases[] = {
      {"same fingerprint and ip", device("B2", "FB", "10.0.0.2")},
      {"restarted peer: new fingerprint, same ip", device("B2", "NEW", "10.0.0.2")},
      {"moved peer: same fingerprint, new ip", device("B2", "FB", "10.0.0.99")},
  };
  for (const auto& [name, heard] : cases) {
    // A new controller per case, so one case's replacement cannot leak into the next. The cache is
    // still the fixture's.
    SkifflineController fresh(options());
    fresh.merge(device("A", "FA", "10.0.0.1"));
    fresh.merge(device("B", "FB", "10.0.0.2"));
    fresh.merge(device("C", "FC", "10.0.0.3"));
    fresh.merge(heard);
    EXPECT_EQ(aliases(fresh), (std::vector<std::string>{"A", "B2", "C"})) << name;
    EXPECT_EQ(fresh.devices()[1], heard) << name;
  }
}

TEST_F(Registry, OnlyTheFirstMatchingEntryIsReplaced) {
  controller.merge(device("A", "FA", "10.0.0.1"));
  controller.merge(device("B", "FB", "10.0.0.2"));
  // Matches A by ip and B by fingerprint: A, being first, is replaced; B stays.
  controller.merge(device("X", "FB", "10.0.0.1"));
  EXPECT_EQ(aliases(controller), (std::vector<std::string>{"X", "B"}));
}

TEST_F(Registry, TickKeepsA29SecondOldDeviceAndDropsA31SecondOldOne) {
  controller.merge(device("Old", "F1", "10.0.0.1"));
  clock.advance(2s);
  controller.merge(device("Newer", "F2", "10.0.0.2"));
  // The clock now stands at 31 s: Old was heard 31 s ago, Newer 29 s ago, one on each side of the
  // limit.
  clock.advance(29s);
  controller.removeExpired();
  EXPECT_EQ(aliases(controller), std::vector<std::string>{"Newer"});
}

TEST_F(Registry, HearingADeviceAgainPushesItsExpiryForward) {
  controller.merge(device("A", "FA", "10.0.0.1"));
  clock.advance(20s);
  controller.merge(device("A", "FA", "10.0.0.1"));
  // 40 s after the first hearing but 20 s after the second. Without the renewal the entry would be
  // gone.
  clock.advance(20s);
  controller.removeExpired();
  EXPECT_EQ(aliases(controller), std::vector<std::string>{"A"});
}

// Both entries depend on one cache key, the alias. At 40 s that key is 20 s old, thanks to the
// second device, so both stay; at 51 s it is 31 s old and both go together.
TEST_F(Registry, DevicesSharingAnAliasKeepEachOtherListed) {
  controller.merge(device("Twin", "F1", "10.0.0.1"));
  clock.advance(20s);
  controller.merge(device("Twin", "F2", "10.0.0.2"));
  clock.advance(20s);  // the first was heard 40 s ago
  controller.removeExpired();
  EXPECT_EQ(controller.devices().size(), 2u);
  clock.advance(11s);
  controller.removeExpired();
  EXPECT_TRUE(controller.devices().empty());
}

TEST_F(Registry, RefreshEmptiesTheListOnTheCoreButLeavesTheCache) {
  controller.merge(device("A", "FA", "10.0.0.1"));
  controller.refresh();
  EXPECT_EQ(controller.devices().size(), 1u) << "cleared on the core thread, not in the call";
  // Runs the handlers that are ready and returns without waiting, which is enough for the clearing
  // that refresh posted.
  core.poll();
  EXPECT_TRUE(controller.devices().empty());
  EXPECT_TRUE(cache.read("A").has_value());
}

// Observers hear each change by the key the list gave the entry, with the entry as it is now:
// a device heard again changes its row in place, even when it comes back under a new
// fingerprint; a full list makes room by removing the entry heard longest ago; a removal of
// nothing tells nothing.
// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(Registry, EveryChangeIsToldByKeyAsItHappens) {
  struct Told {
    RowChangeKind kind;
    std::uint64_t key;
    std::string alias;  // empty for a removal
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
  controller.devices().observe([&](const ObservableList<Device>::Change& change) {
    told.push_back({change.kind, change.key, change.item ? change.item->alias : ""});
  });
  controller.merge(device("A", "FA", "10.0.0.1"));   // added
  controller.merge(device("B", "FB", "10.0.0.2"));   // added
  controller.merge(device("A2", "NEW", "10.0.0.1"));  // changed: the same ip
  controller.removeExpired();                         // nothing to remove
  controller.refresh();
  core.poll();
  using enum RowChangeKind;
  EXPECT_EQ(told, (std::vector<Told>{{added, 1, "A"},
                                     {added, 2, "B"},
                                     {changed, 1, "A2"},
                                     {removed, 1, ""},
                                     {removed, 2, ""}}));
  told.clear();
  for (std::size_t i = 0; i < kMaxNearbyDevices + 1; ++i)
    controller.merge(device("D" + std::to_string(i), "F" + std::to_string(i),
                            "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  ASSERT_EQ(told.size(), kMaxNearbyDevices + 2);
  // The newest takes the place of the first heard: that one is told gone before it is told new.
  EXPECT_EQ(told[kMaxNearbyDevices], (Told{removed, 3, ""}));
  EXPECT_EQ(told.back(), (Told{added, 3 + kMaxNearbyDevices, "D256"}));
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// A flood of made-up devices: the list stays at its maximum, each newcomer taking the place of
// the device heard longest ago, and a device heard again meanwhile stays.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(Registry, HoldsAtMost256DevicesDroppingTheOneHeardLongestAgo) {
  controller.merge(device("Real", "FR", "10.0.0.1"));
  for (std::size_t i = 0; i < kMaxNearbyDevices * 4; ++i) {
    controller.merge(device("same", "F" + std::to_string(i),
                            "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    if (i % 100 == 0) controller.merge(device("Real", "FR", "10.0.0.1"));
  }
  const auto& listed = controller.devices().items();
  EXPECT_EQ(listed.size(), kMaxNearbyDevices);
  EXPECT_EQ(listed.back().fingerprint, "F" + std::to_string(kMaxNearbyDevices * 4 - 1));
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const Device& d) { return d.alias == "Real"; }),
            1);
  // Expiry still holds for every entry that is left.
  clock.advance(31s);
  controller.removeExpired();
  EXPECT_TRUE(controller.devices().empty());
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST_F(Registry, AliasesLongerThan256CharactersAreCut) {
  std::string longAlias;
  // 300 characters make 600 bytes, so a limit counted in bytes would cut at a different place than
  // one counted in characters.
  for (int i = 0; i < 300; ++i) longAlias += "\xC3\xA4";  // ä: two bytes, one character
  controller.merge(device(longAlias, "FA", "10.0.0.1"));
  // Exactly at the limit, so it must come through whole.
  controller.merge(device(std::string(256, 'b'), "FB", "10.0.0.2"));
  const auto& listed = controller.devices().items();
  EXPECT_EQ(listed[0].alias, longAlias.substr(0, 2 * kMaxAliasCharacters));
  EXPECT_EQ(listed[1].alias, std::string(256, 'b'));
  // The cache key is the cut alias too. If it were the full one, looking up the listed alias would
  // find nothing and the device would expire early.
  EXPECT_TRUE(cache.read(longAlias.substr(0, 2 * kMaxAliasCharacters)).has_value());
}

TEST(ControllerStart, SetsTheAliasBeforeReturning) {
  // Since this loop is never run, an alias set by a posted handler would still be missing at the
  // check below.
  boost::asio::io_context neverRun;
  ProcessValues values;
  ManualClock clock;
  ExpiryCache cache{clock};
  SkifflineController controller(
      {.core = neverRun.get_executor(), .values = &values, .cache = &cache, .startServer = [] {}});
  controller.startServer();
  EXPECT_TRUE(std::regex_match(values.deviceAlias, std::regex("TAMBLIX-[A-Za-z0-9]{6}")))
      << values.deviceAlias;
}

}  // namespace
}  // namespace skiffline
