#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/multicast_sockets.hpp"
#include "support/inbox.hpp"
#include "support/netns.hpp"
#include "udp_probe.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using namespace std::chrono_literals;

// Generous: only a failing test ever waits this long.
constexpr auto kDatagramWait = 5s;

template <typename T>
T runLocally(asio::awaitable<T> work) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(work), asio::use_future);
  context.run();
  return result.get();
}

TEST(BroadcastAddress, FollowsTheNetworksRealMask) {
  struct Case {
    std::string address;
    std::optional<unsigned> prefix;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"192.168.1.20", 24, "192.168.1.255"},
      {"10.0.0.7", 16, "10.0.255.255"},
      {"10.1.2.3", 8, "10.255.255.255"},
      {"172.16.5.9", 20, "172.16.15.255"},
      {"10.0.0.7", 31, std::nullopt},
      {"10.0.0.7", 32, std::nullopt},
      {"192.168.1.20", std::nullopt, "192.168.1.255"},
      {"fe80::1", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto broadcast = broadcastAddressOf({make_address(c.address), c.prefix});
    EXPECT_EQ(broadcast ? std::optional(broadcast->to_string()) : std::nullopt, c.expected)
        << c.address << "/" << c.prefix.value_or(0);
  }
}

TEST(LocalAddresses, LeaveOutLoopbackLinkLocalAndIpv6InSystemOrder) {
  const InterfaceLister fake = [] {
    return std::vector<NetworkInterface>{
        {"lo", {make_address("127.0.0.1"), make_address("::1")}},
        {"eth0",
         {make_address("192.168.1.20"), make_address("fe80::1"), make_address("169.254.10.3")}},
        {"dummy", {make_address("127.3.0.1"), make_address("169.254.0.1")}},
        {"wlan0",
         {make_address("2001:db8::5"), make_address("10.0.0.7"), make_address("192.168.1.21")}},
        {"down", {}},
    };
  };
  EXPECT_EQ(runLocally(getLocalAddressList(fake)),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "192.168.1.21"}));
}

TEST(LocalAddresses, ListsOnlyTheVethAddressInANamespace) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::NetnsPair pair;
  test::NetnsLoop loop(pair.a());
  EXPECT_EQ(loop.run(getLocalAddressList()), std::vector<std::string>{pair.addressA()});
}

struct GroupAndBroadcast {
  std::optional<test::Datagram> group;
  std::optional<test::Datagram> broadcast;
};

// Listens as a peer would, on one socket per destination, so each datagram tells where it
// was sent.
asio::awaitable<GroupAndBroadcast> catchBoth(std::string localAddress, std::string broadcast,
                                             std::promise<void>* listening) {
  const auto executor = co_await asio::this_coro::executor;
  auto groupSocket = test::openProbe(executor, std::string(kMulticastGroup), kMulticastPort,
                                     std::string(kMulticastGroup), localAddress);
  auto broadcastSocket = test::openProbe(executor, broadcast, kMulticastPort);
  listening->set_value();
  GroupAndBroadcast caught;
  caught.group = co_await test::receiveOne(groupSocket, kDatagramWait);
  caught.broadcast = co_await test::receiveOne(broadcastSocket, kDatagramWait);
  co_return caught;
}

TEST(SendBroadcast, ReachesTheGroupAndTheBroadcastAddressOfThePeer) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::NetnsPair pair;
  test::NetnsLoop sender(pair.a());
  test::NetnsLoop peer(pair.b());
  const std::string payload("{\"alias\":\"K\xc3\xa4pt'n\",\"x\":\"\0\x01\"}", 29);

  std::promise<void> listening;
  auto caught = asio::co_spawn(peer.context(),
                               catchBoth(pair.addressB(), pair.broadcastAddress(), &listening),
                               asio::use_future);
  listening.get_future().get();
  sender.run(sendBroadcast(payload));
  const auto result = caught.get();

  ASSERT_TRUE(result.group.has_value()) << "nothing arrived at the group";
  EXPECT_EQ(result.group->payload, payload);
  EXPECT_EQ(result.group->senderIp, pair.addressA());
  ASSERT_TRUE(result.broadcast.has_value()) << "nothing arrived at " << pair.broadcastAddress();
  EXPECT_EQ(result.broadcast->payload, payload);
  EXPECT_EQ(result.broadcast->senderIp, pair.addressA());
}

// The first address cannot be sent to (no route to its network): the others still get their
// copy, and each address's mask comes from the system.
TEST(SendBroadcast, GoesOnPastAnInterfaceThatFails) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::NetnsPair pair;
  test::NetnsLoop sender(pair.a());
  test::NetnsLoop peer(pair.b());
  std::vector<NetworkInterface> system;
  pair.a().run([&] { system = withoutLoopbackAndLinkLocal(listSystemInterfaces()); });
  ASSERT_EQ(system.size(), 1u);
  ASSERT_EQ(system[0].addresses.size(), 1u);
  EXPECT_EQ(system[0].addresses[0].prefixLength, 24u);
  const InterfaceLister unreachableFirst = [&] {
    auto interfaces = system;
    interfaces.insert(interfaces.begin(), {"gone", {{make_address("10.99.0.5"), 24u}}});
    return interfaces;
  };

  std::promise<void> listening;
  auto caught = asio::co_spawn(peer.context(),
                               catchBoth(pair.addressB(), pair.broadcastAddress(), &listening),
                               asio::use_future);
  listening.get_future().get();
  sender.run(sendBroadcast("{}", unreachableFirst));
  const auto result = caught.get();
  ASSERT_TRUE(result.broadcast.has_value()) << "the failed send silenced the others";
  EXPECT_EQ(result.broadcast->payload, "{}");
}

TEST(SendBroadcast, CompletesQuietlyWithoutAnyNetwork) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::Netns alone("alone");
  test::NetnsLoop loop(alone);
  EXPECT_NO_THROW(loop.run(sendBroadcast("{}")));
  EXPECT_EQ(loop.run(getLocalAddressList()), std::vector<std::string>{});
}

TEST(ReceiveBroadcast, HearsGroupAndBroadcastDatagramsWithTheSenderAddress) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::Inbox<test::Datagram> collector;  // outlives the loops that call into it
  test::NetnsPair pair;
  test::NetnsLoop listener(pair.a());
  test::NetnsLoop peer(pair.b());

  listener.run(receiveBroadcast([&](std::string payload, std::string senderIp) {
    collector.add({std::move(payload), std::move(senderIp)});
  }));
  peer.run(test::sendOne("to the group", std::string(kMulticastGroup), kMulticastPort));
  peer.run(test::sendOne("to the network", pair.broadcastAddress(), kMulticastPort));

  const auto datagrams = collector.waitFor(2, kDatagramWait);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].payload, "to the group");
  EXPECT_EQ(datagrams[1].payload, "to the network");
  for (const auto& datagram : datagrams) EXPECT_EQ(datagram.senderIp, pair.addressB());
}

}  // namespace
}  // namespace skiffline
