// Discovery between two network namespaces: this device in `a`, a peer in `b` made of
// plain UDP sockets and a small HTTPS server. Nothing here touches the namespace the tests
// were started in.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "discovery/multicast_service.hpp"
#include "log_capture.hpp"
#include "register_peer.hpp"
#include "security/security_service.hpp"
#include "support/command.hpp"
#include "support/inbox.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "udp_probe.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Watchdogs: only a failing test ever waits this long.
constexpr auto kWatchdog = 10s;
constexpr auto kDatagramWait = 10'000ms;
// Short enough that the silent peer's case does not drag, long enough for a loaded machine
// to finish a TLS handshake in it.
constexpr auto kShortCallLimit = 1500ms;
constexpr std::int64_t kOurPort = 53317;
const std::string kGroup(kMulticastGroup);

// Devices as the listener receives them, on the namespace loop, for the test thread.
class DeviceCollector : public test::Inbox<Device> {
 public:
  SingleListenerChannel<Device>::Listener listener() {
    return [this](Device device) { add(std::move(device)); };
  }
  std::vector<Device> waitFor(std::size_t count) { return Inbox::waitFor(count, kWatchdog); }
  std::vector<Device> devices() { return items(); }
};

// One discovery service in `a` with a running server's state, and the loops of both ends.
// Members are destroyed in reverse order: the loops stop before the service goes.
struct World {
  explicit World(HttpClientOptions clientOptions = {}, Clock* clock = nullptr)
      : service({DeviceType::headless, "headless"},
                {.serverState = [] { return ServerState{.alias = "Skiff A", .port = kOurPort}; },
                 .securityContext = []() -> const StoredSecurityContext& {
                   return test::ownSecurityContext();
                 },
                 .httpClient =
                     [clientOptions] {
                       return createClient(test::ownSecurityContext(), clientOptions);
                     },
                 .channel = &channel,
                 .clock = clock}) {}

  void startListening() { self.run(service.startListener(devices.listener())); }
  void peerSends(const std::string& payload) {
    peer.run(test::sendOne(payload, kGroup, kMulticastPort));
  }
  std::shared_ptr<test::RegisterPeer> openPeerServer(std::uint16_t port, test::PeerAnswer answer) {
    return peer.run(test::RegisterPeer::open(pair.addressB(), port, answer));
  }

  test::LogCapture log{log::multicast()};
  test::NetnsPair pair;
  SingleListenerChannel<Device> channel;
  MulticastService service;
  DeviceCollector devices;
  test::NetnsLoop self{pair.a()};
  test::NetnsLoop peer{pair.b()};
};

std::string datagram(const std::string& alias, const std::string& fingerprint, std::int64_t port,
                     const std::string& flags) {
  return R"({"alias":")" + alias + R"(","version":"2.0","deviceModel":null,)" +
         R"("deviceType":"desktop","fingerprint":")" + fingerprint + R"(","port":)" +
         std::to_string(port) + R"(,"protocol":"https","download":false)" +
         (flags.empty() ? "" : "," + flags) + "}";
}

const std::string kBothFlags = R"("announcement":true,"announce":true)";

// The next datagram on `socket` that this device sent with the given flag, skipping the
// peer's own datagrams that loop back to it and announcements of the other kind.
asio::awaitable<std::optional<test::Datagram>> nextFromUs(asio::ip::udp::socket& socket,
                                                          bool announcement) {
  for (;;) {
    auto received = co_await test::receiveOne(socket, kDatagramWait);
    if (!received) co_return std::nullopt;
    const auto json = boost::json::parse(received->payload).as_object();
    if (json.at("fingerprint") == test::ownSecurityContext().certificateHash.c_str() &&
        json.at("announcement") == announcement) {
      co_return received;
    }
  }
}

struct Probes {
  asio::ip::udp::socket group;
  asio::ip::udp::socket broadcast;
};

// Listens as the peer would, one socket per destination, so each datagram tells where it
// was sent.
asio::awaitable<std::shared_ptr<Probes>> openProbes(std::string address, std::string broadcast) {
  const auto executor = co_await asio::this_coro::executor;
  co_return std::make_shared<Probes>(
      Probes{test::openProbe(executor, kGroup, kMulticastPort, kGroup, address),
             test::openProbe(executor, broadcast, kMulticastPort)});
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }
};

TEST_F(Discovery, AnnouncesItselfToTheGroupAndTheBroadcastAddress) {
  World world;
  auto probes = world.peer.run(openProbes(world.pair.addressB(), world.pair.broadcastAddress()));
  world.self.run(world.service.sendAnnouncement());

  const auto expected =
      R"({"alias":"Skiff A","version":"2.0","deviceModel":"headless","deviceType":"headless",)"
      R"("fingerprint":")" +
      test::ownSecurityContext().certificateHash +
      R"(","port":53317,"protocol":"https","download":false,"announcement":true,"announce":true})";
  for (auto* socket : {&probes->group, &probes->broadcast}) {
    const auto received = world.peer.run(nextFromUs(*socket, true));
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->payload, expected);
    EXPECT_EQ(received->senderIp, world.pair.addressA());
  }
}

TEST_F(Discovery, RegistersWithAnAnnouncingPeerShowingItsOwnCertificate) {
  World world;
  auto peerServer = world.openPeerServer(kOurPort, test::PeerAnswer::ok);
  world.startListening();
  world.peerSends(datagram("Peer B", "B-FINGERPRINT", kOurPort, kBothFlags));

  const auto request = peerServer->nextRequest(kWatchdog);
  ASSERT_TRUE(request.has_value()) << "the peer was not registered with";
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/skiffline/v2/register");
  const auto ours = test::ownSecurityContext().certificateHash;
  EXPECT_EQ(
      request->body,
      R"({"alias":"Skiff A","version":"2.0","deviceModel":"headless","deviceType":"headless",)"
      R"("fingerprint":")" +
          ours + R"(","port":53317,"protocol":"https","download":false})");
  EXPECT_EQ(request->clientFingerprint, ours);

  const auto devices = world.devices.waitFor(1);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].alias, "Peer B");
  EXPECT_EQ(devices[0].ip, world.pair.addressB());
  EXPECT_TRUE(world.log.waitForLineContaining("info: [RESPONSE/TCP] Announcement of Peer B (" +
                                                  world.pair.addressB() + ", model: null) via TCP",
                                              kWatchdog));
}

TEST_F(Discovery, AnswersByUdpToEveryoneWhenRegisteringFails) {
  World world(HttpClientOptions{.timeLimit = kShortCallLimit});
  struct Case {
    std::string name;
    std::uint16_t port;
    std::optional<test::PeerAnswer> answer;  // none: nothing listens, the call is refused
  };
  const Case cases[] = {
      {"Answers500", 53411, test::PeerAnswer::serverError},
      {"Refuses", 53412, std::nullopt},
      {"StaysSilent", 53413, test::PeerAnswer::silent},
  };
  std::vector<std::shared_ptr<test::RegisterPeer>> servers;
  for (const auto& c : cases) {
    if (c.answer) servers.push_back(world.openPeerServer(c.port, *c.answer));
  }
  auto probes = world.peer.run(openProbes(world.pair.addressB(), world.pair.broadcastAddress()));
  world.startListening();

  for (const auto& c : cases) {
    world.peerSends(datagram(c.name, "FP-" + c.name, c.port, kBothFlags));
    for (auto* socket : {&probes->group, &probes->broadcast}) {
      const auto answer = world.peer.run(nextFromUs(*socket, false));
      ASSERT_TRUE(answer.has_value()) << c.name;
      const auto json = boost::json::parse(answer->payload).as_object();
      EXPECT_EQ(json.at("announce"), false) << c.name;
      EXPECT_EQ(json.at("alias"), "Skiff A") << c.name;
    }
    EXPECT_TRUE(world.log.waitForLineContaining("info: [RESPONSE/UDP] Announcement of " + c.name +
                                                    " (" + world.pair.addressB() +
                                                    ", model: null) with UDP because TCP failed",
                                                kWatchdog))
        << c.name;
  }
}

TEST_F(Discovery, AnswersOnlyDatagramsThatAskForIt) {
  World world;
  auto bothFalse = world.openPeerServer(53420, test::PeerAnswer::ok);
  auto noFlags = world.openPeerServer(53421, test::PeerAnswer::ok);
  auto announceOnly = world.openPeerServer(53422, test::PeerAnswer::ok);
  world.startListening();

  world.peerSends(datagram("Both false", "F1", 53420, R"("announcement":false,"announce":false)"));
  world.peerSends(datagram("No flags", "F2", 53421, ""));
  world.peerSends(
      datagram("Announce only", "F3", 53422, R"("announcement":false,"announce":true)"));

  // The datagrams were handled in order, so once the last one is answered the others would
  // have been too.
  ASSERT_TRUE(announceOnly->nextRequest(kWatchdog).has_value());
  EXPECT_EQ(bothFalse->requestCount(), 0u);
  EXPECT_EQ(noFlags->requestCount(), 0u);
  EXPECT_EQ(world.devices.waitFor(3).size(), 3u) << "answers are heard devices too";
}

// Whether any UDP answer (an announcement of ours with both flags false) reaches the group
// within a second.
std::optional<test::Datagram> anyUdpAnswer(World& world, Probes& probes) {
  return world.peer.run([&]() -> asio::awaitable<std::optional<test::Datagram>> {
    for (;;) {
      auto received = co_await test::receiveOne(probes.group, 1000ms);
      if (!received) co_return std::nullopt;
      const auto json = boost::json::parse(received->payload).as_object();
      if (json.at("announcement") == false) co_return received;
    }
  }());
}

// One spoofed announcement, copied any number of times, gets one register call; one whose
// port cannot be called gets neither a call nor a UDP answer.
TEST_F(Discovery, CopiesOfAnAnnouncementGetOneCallAndBadPortsNoAnswer) {
  World world;
  auto peerServer = world.openPeerServer(53430, test::PeerAnswer::ok);
  auto probes = world.peer.run(openProbes(world.pair.addressB(), world.pair.broadcastAddress()));
  world.startListening();

  for (const std::int64_t port : {0, 70000})
    world.peerSends(datagram("Bad port", "BAD-" + std::to_string(port), port, kBothFlags));
  for (int copy = 0; copy < 20; ++copy)
    world.peerSends(datagram("Copied", "COPIED", 53430, kBothFlags));

  ASSERT_TRUE(peerServer->nextRequest(kWatchdog).has_value());
  EXPECT_EQ(world.devices.waitFor(22).size(), 22u) << "every datagram is still a heard device";
  // Every datagram has been handled now; a second call or any UDP answer would be under way.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peerServer->requestCount(), 1u);
  const auto udpAnswer = anyUdpAnswer(world, *probes);
  EXPECT_FALSE(udpAnswer.has_value()) << udpAnswer->payload;
}

// A datagram to the group from a socket bound to `source`, an address of the peer's end.
asio::awaitable<void> sendFrom(std::string source, std::string payload) {
  auto socket = test::openProbe(co_await asio::this_coro::executor, source, 0);
  co_await socket.async_send_to(
      asio::buffer(payload),
      asio::ip::udp::endpoint(asio::ip::make_address(kGroup), kMulticastPort), asio::use_awaitable);
}

void runOrFail(const std::string& commandLine) {
  const auto result = test::runCommand(commandLine);
  ASSERT_EQ(result.exitCode, 0) << commandLine << ": " << result.output;
}

// Spoofed announcements make us call whatever host and port they name. A sender on none of
// our networks (it could only have been routed here, or made up), a well-known port and a
// printer's raw port get nothing, neither a call nor a UDP answer; a neighbour on an ordinary port
// still gets its call. Every one of them is still a heard device.
TEST_F(Discovery, AnswersOnlyNeighboursOnOrdinaryPorts) {
  World world;
  // A stranger the peer's end also answers for, with a route to it from ours, so that a
  // call to it would arrive.
  const std::string stranger = "198.51.100.77";
  const std::string veth(test::NetnsPair::kInterface);
  runOrFail("ip -n " + world.pair.b().name() + " addr add " + stranger + "/32 dev " + veth);
  runOrFail("ip -n " + world.pair.a().name() + " route add " + stranger + "/32 dev " + veth);
  struct Case {
    std::string name;
    std::string source;
    std::uint16_t port;
    bool called;
  };
  const Case cases[] = {
      {"Stranger", stranger, 53440, false},
      {"Ssh", world.pair.addressB(), 22, false},
      {"Lpd", world.pair.addressB(), 515, false},
      {"RawPrinter", world.pair.addressB(), 9100, false},
      {"LastWellKnown", world.pair.addressB(), 1023, false},
      {"FirstOrdinary", world.pair.addressB(), 1024, true},
  };
  std::vector<std::shared_ptr<test::RegisterPeer>> servers;
  for (const auto& c : cases)
    servers.push_back(
        world.peer.run(test::RegisterPeer::open(c.source, c.port, test::PeerAnswer::ok)));
  auto probes = world.peer.run(openProbes(world.pair.addressB(), world.pair.broadcastAddress()));
  world.startListening();

  // The ordinary one last: datagrams are handled in order, so once it has its call every
  // other one has been decided.
  for (const auto& c : cases)
    world.peer.run(sendFrom(c.source, datagram(c.name, "FP-" + c.name, c.port, kBothFlags)));
  ASSERT_TRUE(servers.back()->nextRequest(kWatchdog).has_value()) << "a neighbour got no call";
  const auto devices = world.devices.waitFor(std::size(cases));
  ASSERT_EQ(devices.size(), std::size(cases));
  EXPECT_EQ(devices[0].ip, stranger);
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(servers[i]->requestCount(), cases[i].called ? 1u : 0u) << cases[i].name;
  const auto udpAnswer = anyUdpAnswer(world, *probes);
  EXPECT_FALSE(udpAnswer.has_value()) << udpAnswer->payload;
}

// Each made-up fingerprint passes the per-fingerprint interval; all of them together still
// get no more answers than the shared budget holds. The clock stands still, so the budget
// never grows back until the test moves it.
TEST_F(Discovery, AFloodOfNewFingerprintsIsHeldToTheAnswerBudget) {
  ManualClock clock;
  World world({}, &clock);
  auto peerServer = world.openPeerServer(53450, test::PeerAnswer::ok);
  auto probes = world.peer.run(openProbes(world.pair.addressB(), world.pair.broadcastAddress()));
  world.startListening();

  const std::size_t flood = 3 * kAnswerBudgetBurst;
  for (std::size_t i = 0; i < flood; ++i)
    world.peerSends(datagram("Flood", "FLOOD-" + std::to_string(i), 53450, kBothFlags));
  // Each answer is decided before its device is delivered, so once every device is here no
  // further call can start.
  EXPECT_EQ(world.devices.waitFor(flood).size(), flood);
  for (std::size_t i = 0; i < kAnswerBudgetBurst; ++i)
    ASSERT_TRUE(peerServer->nextRequest(kWatchdog).has_value()) << "call " << i;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peerServer->requestCount(), kAnswerBudgetBurst);
  const auto udpAnswer = anyUdpAnswer(world, *probes);
  EXPECT_FALSE(udpAnswer.has_value()) << udpAnswer->payload;

  // Once the budget has grown back, a peer announcing itself is answered as ever.
  clock.advance(kAnswerBudgetInterval);
  world.peerSends(datagram("Late peer", "LATE", 53450, kBothFlags));
  const auto late = peerServer->nextRequest(kWatchdog);
  ASSERT_TRUE(late.has_value()) << "a peer was not answered once the budget grew back";
  EXPECT_EQ(late->target, "/api/skiffline/v2/register");
  EXPECT_EQ(peerServer->requestCount(), kAnswerBudgetBurst + 1);
}

TEST_F(Discovery, DropsBadDatagramsWithOneLineEachAndOwnOnesSilently) {
  World world;
  world.startListening();
  const std::string bad[] = {
      "{\"alias\":\"B\xff\",\"fingerprint\":\"F\"}",
      "not json",
      R"([{"alias":"B","fingerprint":"F"}])",
      R"({"alias":"B","port":53317})",
  };
  for (const auto& payload : bad) world.peerSends(payload);
  world.peerSends(
      datagram("Echo", test::ownSecurityContext().certificateHash, kOurPort, kBothFlags));
  world.peerSends(datagram("Good", "GOOD", kOurPort, ""));

  const auto devices = world.devices.waitFor(1);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].alias, "Good");
  const auto lines = world.log.lines();
  ASSERT_EQ(lines.size(), std::size(bad)) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("info: Failed to decode")) << line;
  }
}

TEST_F(Discovery, SecondStartListenerLogsAndGetsNothing) {
  World world;
  world.startListening();
  DeviceCollector second;
  world.self.run(world.service.startListener(second.listener()));
  EXPECT_TRUE(world.log.waitForLineContaining("info: Already listening to multicast", kWatchdog));

  world.peerSends(datagram("Peer", "PEER", kOurPort, ""));
  EXPECT_EQ(world.devices.waitFor(1).size(), 1u);
  EXPECT_TRUE(second.devices().empty());
}

}  // namespace
}  // namespace skiffline
