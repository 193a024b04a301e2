// A peer that takes its register call and never answers it (as one answering after a minute
// would look) must not hold up discovery: other peers are still registered with, our own
// announcements still go out, and the call is given up at the client's limit and answered
// by UDP instead. This device in namespace `a`, the peers' servers in `b`.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/multicast_service.hpp"
#include "log_capture.hpp"
#include "register_peer.hpp"
#include "security/security_service.hpp"
#include "support/inbox.hpp"
#include "support/netns.hpp"
#include "udp_probe.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

// Stands in for the program's 10 s call limit; long enough that the second peer is certainly
// registered with while the first call still waits, on a loaded machine too.
constexpr auto kCallLimit = 5000ms;
constexpr auto kWatchdog = 20s;
constexpr std::uint16_t kSilentPort = 53431;
constexpr std::uint16_t kAnsweringPort = 53432;

std::string announcement(const std::string& alias, std::uint16_t port) {
  return R"({"alias":")" + alias +
         R"(","version":"2.0","deviceType":"desktop","fingerprint":"FP-)" + alias + R"(","port":)" +
         std::to_string(port) + R"(,"protocol":"https","announcement":true,"announce":true})";
}

// The aliases of the devices the listener publishes, for the test thread.
class Devices : public test::Inbox<std::string> {
 public:
  SingleListenerChannel<Device>::Listener listener() {
    return [this](Device device) { add(device.alias); };
  }
  std::vector<std::string> waitFor(std::size_t count) { return Inbox::waitFor(count, kWatchdog); }
};

TEST(SlowRegisterPeer, DoesNotHoldUpDiscoveryAndIsGivenUpAtTheCallLimit) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::LogCapture log{log::multicast()};
  test::NetnsPair pair;
  SingleListenerChannel<Device> channel;
  MulticastService service(
      {DeviceType::headless, "headless"},
      {.serverState = [] { return ServerState{.alias = "Skiff A", .port = 53317}; },
       .securityContext = []() -> const StoredSecurityContext& {
         return test::ownSecurityContext();
       },
       .httpClient =
           [] { return createClient(test::ownSecurityContext(), {.timeLimit = kCallLimit}); },
       .channel = &channel});
  Devices devices;
  test::NetnsLoop self{pair.a()};
  test::NetnsLoop peer{pair.b()};
  auto silent =
      peer.run(test::RegisterPeer::open(pair.addressB(), kSilentPort, test::PeerAnswer::silent));
  auto answering =
      peer.run(test::RegisterPeer::open(pair.addressB(), kAnsweringPort, test::PeerAnswer::ok));
  self.run(service.startListener(devices.listener()));
  const std::string group(kMulticastGroup);

  peer.run(test::sendOne(announcement("Silent", kSilentPort), group, kMulticastPort));
  ASSERT_TRUE(silent->nextRequest(kWatchdog).has_value()) << "the silent peer was never called";
  peer.run(test::sendOne(announcement("Answering", kAnsweringPort), group, kMulticastPort));
  ASSERT_TRUE(answering->nextRequest(kWatchdog).has_value())
      << "the second peer waited for the first";
  self.run(service.sendAnnouncement());
  const std::string givenUp = "[RESPONSE/UDP] Announcement of Silent";
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(givenUp), std::string::npos) << "the first call ended too early: " << line;
  }

  EXPECT_TRUE(log.waitForLineContaining(
      "[RESPONSE/TCP] Announcement of Answering (" + pair.addressB(), kWatchdog));
  EXPECT_TRUE(log.waitForLineContaining(givenUp + " (" + pair.addressB(), kWatchdog))
      << "the silent peer's call was never given up";
  EXPECT_EQ(devices.waitFor(2), (std::vector<std::string>{"Silent", "Answering"}));
}

}  // namespace
}  // namespace skiffline
