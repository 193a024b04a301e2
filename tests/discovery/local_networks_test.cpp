// Which senders count as neighbours: those on the network of one of our addresses.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/local_networks.hpp"
#include "support/manual_clock.hpp"

namespace skiffline {
namespace {

using boost::asio::ip::make_address;

std::vector<NetworkInterface> machine() {
  return {
      {"lo", {{make_address("127.0.0.1"), 8}, {make_address("::1")}}},
      {"eth0", {{make_address("192.168.1.20"), 24}, {make_address("fe80::1")}}},
      {"wlan0", {{make_address("10.20.0.7"), 16}, {make_address("169.254.3.4"), 16}}},
      {"tun0", {{make_address("100.64.0.9"), 32}}},
      {"old", {{make_address("172.16.5.9")}}},
  };
}

TEST(LocalNetworks, ASenderIsANeighbourOnlyInsideTheNetworkOfOneOfOurAddresses) {
  struct Case {
    std::string sender;
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.77", true}, {"192.168.1.255", true}, {"192.168.2.77", false},
      {"10.20.255.1", true},  {"10.21.0.1", false},    {"169.254.200.1", true},
      {"127.0.0.1", true},    {"100.64.0.9", true},    {"100.64.0.10", false},
      {"172.16.5.200", true}, {"172.16.6.1", false},   {"198.51.100.77", false},
      {"8.8.8.8", false},     {"0.0.0.0", false},      {"2001:db8::1", false},
      {"fe80::2", false},
  };
  const auto interfaces = machine();
  for (const auto& c : cases)
    EXPECT_EQ(onLocalNetwork(make_address(c.sender), interfaces), c.local) << c.sender;
}

TEST(LocalNetworks, ListsTheInterfacesOnlyNowAndThenAndRefusesWhatIsNoAddress) {
  ManualClock clock;
  int listings = 0;
  std::vector<NetworkInterface> interfaces = machine();
  LocalNetworks networks([&] { return ++listings, interfaces; }, clock);

  EXPECT_FALSE(networks.contains("192.168.9.1"));
  EXPECT_TRUE(networks.contains("192.168.1.5"));
  for (const char* text : {"", "192.168.1", "192.168.1.5.1", "a.b.c.d", "::1", "192.168.1.5 "})
    EXPECT_FALSE(networks.contains(text)) << text;
  EXPECT_EQ(listings, 1);

  // A network joined later is seen once the listing is old, and one left is forgotten.
  interfaces = {{"eth1", {{make_address("192.168.9.2"), 24}}}};
  clock.advance(kLocalNetworksRefresh - std::chrono::milliseconds(1));
  EXPECT_FALSE(networks.contains("192.168.9.1"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(networks.contains("192.168.9.1"));
  EXPECT_FALSE(networks.contains("192.168.1.5"));
  EXPECT_EQ(listings, 2);

  // A listing that fails leaves no neighbours until the next one.
  clock.advance(kLocalNetworksRefresh);
  LocalNetworks failing([]() -> std::vector<NetworkInterface> { throw std::runtime_error("no"); },
                        clock);
  EXPECT_FALSE(failing.contains("192.168.9.1"));
}

}  // namespace
}  // namespace skiffline
