// When nothing is found, the window says why and what to do: the server port taken by another
// program (and discovery kept off meanwhile), no device heard for a while, and a device on
// another subnet added by its address, reached through a router of the test's own that no
// group datagram crosses.

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"

namespace skiffline::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// 53317 as /proc/net/udp writes a local port.
constexpr const char* kPortInProcNet = ":D045 ";

std::string field(const json::object& dump, std::string_view part, std::string_view name) {
  const auto& value = dump.at(part).as_object().at(name);
  if (value.is_object()) return std::string(value.as_object().at("text").as_string());
  return std::string(value.as_string());
}

bool shown(const json::object& dump, std::string_view part) {
  return dump.at(part).as_object().at("visible").as_bool();
}

bool opened(const json::object& dump) {
  return dump.at("addDevice").as_object().at("opened").as_bool();
}

void screenshot(AppUnderTest& app, const std::string& name) {
  EXPECT_TRUE(app.command("screenshot " + artefactPath(name).string()).as_object().at("ok").as_bool());
}

// Two subnets joined by a router namespace that forwards unicast only: a (10.213.S.2) —
// router (10.213.S.1 | 10.213.S+1.1) — b (10.213.S+1.2). Each end's group route leads to the
// router, which forwards no multicast.
class RoutedNetworks {
 public:
  RoutedNetworks() : _a("a"), _router("router"), _b("b") {
    const int subnet = 100 + static_cast<int>(::getpid() % 70) * 2;
    const auto prefixA = "10.213." + std::to_string(subnet) + ".";
    const auto prefixB = "10.213." + std::to_string(subnet + 1) + ".";
    _addressA = prefixA + "2";
    _addressB = prefixB + "2";
    join(_a, "to-a", prefixA);
    join(_b, "to-b", prefixB);
    run({"ip", "netns", "exec", _router.name(), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  }

  Netns& a() { return _a; }
  Netns& b() { return _b; }
  const std::string& addressA() const { return _addressA; }
  const std::string& addressB() const { return _addressB; }

 private:
  static void run(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += shellQuote(word) + " ";
    const auto result = runCommand(line);
    if (result.exitCode != 0) throw std::runtime_error(result.output);
  }
  void join(Netns& end, const std::string& routerSide, const std::string& prefix) {
    const std::string veth = "up0";
    run({"ip", "link", "add", veth, "netns", end.name(), "type", "veth", "peer", "name",
         routerSide, "netns", _router.name()});
    run({"ip", "-n", _router.name(), "addr", "add", prefix + "1/24", "dev", routerSide});
    run({"ip", "-n", _router.name(), "link", "set", routerSide, "up"});
    run({"ip", "-n", end.name(), "addr", "add", prefix + "2/24", "brd", "+", "dev", veth});
    run({"ip", "-n", end.name(), "link", "set", veth, "up"});
    run({"ip", "-n", end.name(), "route", "add", "default", "via", prefix + "1"});
    run({"ip", "-n", end.name(), "route", "add", "224.0.0.0/4", "dev", veth});
  }

  Netns _a;
  Netns _router;
  Netns _b;
  std::string _addressA;
  std::string _addressB;
};

TEST_F(App, WithItsPortTakenTheWindowSaysByWhomAndWhatToDoAndDiscoveryStaysOff) {
  Netns netns("app");
  NetnsLoop loop(netns);
  const auto holder = loop.run([]() -> asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> {
    co_return std::make_shared<asio::ip::tcp::acceptor>(
        co_await asio::this_coro::executor, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), kAppPort));
  }());
  TemporaryFolder home;
  AppUnderTest app(netns, home.path());

  const auto dump = app.waitForScreen([](const json::object& d) { return shown(d, "serverProblem"); },
                                      "the card saying the server could not start");
  EXPECT_EQ(field(dump, "serverProblem", "title"),
            "Skiffline cannot receive files, and does not look for devices");
  EXPECT_EQ(field(dump, "serverProblem", "cause"),
            "Port 53317 is taken by app_tests (process " + std::to_string(::getpid()) + ").");
  EXPECT_EQ(field(dump, "serverProblem", "remedy"),
            "Quit that program, or make it use another port, then start Skiffline again.");
  EXPECT_EQ(text(dump, "searching"), "Not looking for devices while the server is off.");
  EXPECT_TRUE(spinnerShown(dump));
  EXPECT_FALSE(shown(dump, "nobodyHeard"));
  // The start ended at the server: no discovery socket was ever opened.
  const auto udp = runIn(netns, "cat /proc/net/udp");
  EXPECT_EQ(udp.output.find(kPortInProcNet), std::string::npos) << udp.output;
  screenshot(app, "busy-port.png");
  loop.run([](auto held) -> asio::awaitable<void> {
    held->close();
    co_return;
  }(holder));
}

TEST_F(App, WhenNobodyIsHeardTheListSaysWhatToCheckUntilADeviceIs) {
  NetnsPair network;
  TemporaryFolder home;
  TemporaryFolder peerHome;
  AppUnderTest app(network.a(), home.path(), std::nullopt, "SKIFFLINE_TEST_NOBODY_HEARD_MS=1000");

  const auto quiet = app.waitForScreen([](const json::object& d) { return shown(d, "nobodyHeard"); },
                                       "the hint after the quiet period");
  EXPECT_TRUE(spinnerShown(quiet));
  EXPECT_NE(field(quiet, "nobodyHeard", "text").find("runs Skiffline or a compatible app"),
            std::string::npos);
  EXPECT_NE(field(quiet, "nobodyHeard", "text").find("let UDP and TCP port 53317 in"),
            std::string::npos);
  EXPECT_EQ(field(quiet, "nobodyHeard", "commands"),
            "firewalld:  sudo firewall-cmd --add-service=skiffline\n"
            "ufw:        sudo ufw allow Skiffline");
  screenshot(app, "nobody-heard.png");

  AppUnderTest peer(network.b(), peerHome.path());
  const auto alias = text(peer.dump(), "alias");
  const auto heard = app.waitForScreen(
      [&](const json::object& d) { return rowOf(d, alias) == 0 && !shown(d, "nobodyHeard"); },
      "the peer listed and the hint gone");
  EXPECT_EQ(entries(heard).size(), 1u);
}

TEST_F(App, ADeviceOnAnotherSubnetIsAddedByItsAddressAndOneThatDoesNotAnswerIsSaidSo) {
  RoutedNetworks networks;
  TemporaryFolder home;
  TemporaryFolder peerHome;
  AppUnderTest app(networks.a(), home.path());
  AppUnderTest peer(networks.b(), peerHome.path());
  const auto peerAlias = text(peer.dump(), "alias");
  const auto ownAlias = text(app.dump(), "alias");
  // Unicast crosses the router.
  waitForServer(networks.a(), networks.addressB());
  EXPECT_TRUE(entries(app.dump()).empty());

  ASSERT_TRUE(app.command("click-add-device").as_object().at("ok").as_bool());
  app.waitForScreen([](const json::object& d) { return opened(d); }, "the Add a Device dialog");
  const auto silent = networks.addressB() + ":53399";
  ASSERT_TRUE(app.command("type-address " + silent).as_object().at("ok").as_bool());
  screenshot(app, "add-device.png");
  ASSERT_TRUE(app.command("click-add-device-button").as_object().at("ok").as_bool());
  const auto refused = app.waitForScreen(
      [](const json::object& d) {
        return field(d, "addDevice", "status").starts_with("No device answered");
      },
      "the dialog saying nobody answered");
  EXPECT_NE(field(refused, "addDevice", "status").find("No device answered at " + silent + " ("),
            std::string::npos)
      << field(refused, "addDevice", "status");
  EXPECT_TRUE(shown(refused, "addDevice"));
  EXPECT_TRUE(entries(refused).empty());
  screenshot(app, "add-device-no-answer.png");

  // Again, with the device's own address and no port: 53317.
  ASSERT_TRUE(app.command("click-add-device-cancel").as_object().at("ok").as_bool());
  app.waitForScreen([](const json::object& d) { return !shown(d, "addDevice"); },
                    "the dialog closed");
  ASSERT_TRUE(app.command("click-add-device").as_object().at("ok").as_bool());
  app.waitForScreen([](const json::object& d) { return opened(d); }, "the dialog open again");
  ASSERT_TRUE(app.command("type-address " + networks.addressB()).as_object().at("ok").as_bool());
  ASSERT_TRUE(app.command("click-add-device-button").as_object().at("ok").as_bool());
  const auto added = app.waitForScreen(
      [&](const json::object& d) { return rowOf(d, peerAlias) == 0 && !shown(d, "addDevice"); },
      "the device listed and the dialog closed");
  ASSERT_EQ(entries(added).size(), 1u);
  EXPECT_EQ(text(entries(added).at(0).as_object(), "ip"), networks.addressB());
  screenshot(app, "add-device-listed.png");
  // It registered with the device, which lists us in turn.
  peer.waitForScreen([&](const json::object& d) { return rowOf(d, ownAlias) == 0; },
                     "this device listed by the one it added");
  // And it stays: Refresh empties the list, the next round of asking brings it back.
  ASSERT_TRUE(app.command("click-refresh").as_object().at("ok").as_bool());
  app.waitForScreen([](const json::object& d) { return entries(d).empty(); },
                    "the list emptied by Refresh");
  app.waitForScreen([&](const json::object& d) { return rowOf(d, peerAlias) == 0; },
                    "the added device back after Refresh");
}

}  // namespace
}  // namespace skiffline::test
