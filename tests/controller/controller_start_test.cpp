// Whole controllers in network namespaces: two of them finding each other, a start that
// fails on a taken port, and the periodic tick.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "client/http_client.hpp"
#include "controller/skiffline_controller.hpp"
#include "headless_controller_exit.hpp"
#include "security/security_service.hpp"
#include "support/netns.hpp"
#include "udp_probe.hpp"
#include "support/manual_clock.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Watchdogs: only a failing test ever waits this long. Key generation on a busy machine
// is most of what a child's start takes.
constexpr auto kChildLimit = 60'000ms;
constexpr auto kWatchdog = 10s;
// Long enough that no periodic announcement happens during a test.
const std::string kNoTick = "3600000";
constexpr auto kShortTick = 100ms;
constexpr auto kPollInterval = 20ms;
const std::string kGroup(kMulticastGroup);

// Where a headless controller writes that it listed its peer.
class ListedFile {
 public:
  explicit ListedFile(const std::string& name)
      : _path(std::filesystem::temp_directory_path() /
              ("skiffline-" + std::to_string(::getpid()) + "-" + name + ".listed")) {
    std::filesystem::remove(_path);
  }
  ~ListedFile() { std::filesystem::remove(_path); }
  std::string path() const { return _path.string(); }
  std::string content() const {
    std::stringstream text;
    text << std::ifstream(_path).rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path _path;
};

bool waitForFiles(const std::vector<const ListedFile*>& files) {
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::all_of(files.begin(), files.end(),
                    [](const ListedFile* file) { return !file->content().empty(); })) {
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

TEST(Controllers, TwoListEachOtherFromTheFirstAnnouncement) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::NetnsPair pair;
  const ListedFile aListedB("a"), bListedA("b");
  // With the tick out of the way, only the announcement made when listening starts and the
  // answer to it can bring the two together. The namespaces end the children.
  pair.a().spawn({HEADLESS_CONTROLLER, "--expect", pair.addressB(), "--listed-file",
                  aListedB.path(), "--tick-ms", kNoTick});
  pair.b().spawn({HEADLESS_CONTROLLER, "--expect", pair.addressA(), "--listed-file",
                  bListedA.path(), "--tick-ms", kNoTick});
  EXPECT_TRUE(waitForFiles({&aListedB, &bListedA}))
      << "a listed: " << aListedB.content() << "; b listed: " << bListedA.content();
  // Each knows the other by the alias its server was started with.
  EXPECT_TRUE(aListedB.content().starts_with("TAMBLIX-")) << aListedB.content();
  EXPECT_TRUE(bListedA.content().starts_with("TAMBLIX-")) << bListedA.content();
  std::cout << "a listed " << aListedB.content() << "b listed " << bListedA.content();
}

asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> holdPort(std::uint16_t port) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), port);
  acceptor->open(endpoint.protocol());
  acceptor->bind(endpoint);
  acceptor->listen();
  co_return acceptor;
}

TEST(Controllers, StartEndsWithAnUnhandledErrorWhenTheServerPortIsTaken) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::Netns netns("taken");
  test::NetnsLoop loop(netns);
  const auto holder = loop.run(holdPort(53317));
  const auto errors = std::filesystem::temp_directory_path() /
                      ("skiffline-start-" + std::to_string(::getpid()) + ".err");

  const auto child = netns.spawn({"sh", "-c", "exec \"$0\" --tick-ms \"$1\" 2>\"$2\"",
                                  HEADLESS_CONTROLLER, kNoTick, errors.string()});
  EXPECT_EQ(netns.wait(child, kChildLimit), test::kStartFailed);

  std::stringstream written;
  written << std::ifstream(errors).rdbuf();
  std::filesystem::remove(errors);
  EXPECT_NE(written.str().find("Unhandled error in controller start: "), std::string::npos)
      << written.str();
  loop.run([](auto held) -> asio::awaitable<void> {
    held->close();
    co_return;
  }(holder));
}

// The lists the controller publishes, handed from its loop to the test thread.
class ListWatcher {
 public:
  void publish(const std::vector<Device>& devices) {
    {
      const std::lock_guard lock(_mutex);
      _latest = devices;
    }
    _changed.notify_all();
  }
  bool waitForSize(std::size_t size) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, kWatchdog, [&] { return _latest.size() == size; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Device> _latest;
};

// A controller in `a` with a fake server and a manual clock behind its expiry cache.
struct TickWorld {
  TickWorld() {
    self.emplace(pair.a());
    peer.emplace(pair.b());
    controller = std::make_unique<SkifflineController>(ControllerOptions{
        .core = self->context().get_executor(),
        .values = &values,
        .cache = &cache,
        .tickPeriod = kShortTick,
        .startServer = [] {},
        .discovery = {.serverState = [] { return ServerState{.alias = "Ticker", .port = 53317}; },
                      .securityContext = [this]() -> const StoredSecurityContext& {
                        return securityContext.get();
                      },
                      .httpClient = [this] { return clients.client(); },
                      .channel = &channel}});
  }

  test::NetnsPair pair;
  ProcessValues values;
  LazySecurityContext securityContext;
  HttpClientCollection clients{
      [this]() -> const StoredSecurityContext& { return securityContext.get(); }};
  ManualClock clock;
  ExpiryCache cache{clock};
  SingleListenerChannel<Device> channel;
  ListWatcher lists;
  std::unique_ptr<SkifflineController> controller;
  // Declared last, so both loops stop before the controller goes.
  std::optional<test::NetnsLoop> self;
  std::optional<test::NetnsLoop> peer;
};

asio::awaitable<int> countOurAnnouncements(std::string address, int wanted) {
  auto socket =
      test::openProbe(co_await asio::this_coro::executor, kGroup, kMulticastPort, kGroup, address);
  int count = 0;
  while (count < wanted) {
    const auto datagram = co_await test::receiveOne(socket, kWatchdog);
    if (!datagram) break;
    const auto json = boost::json::parse(datagram->payload).as_object();
    if (json.at("alias") == "Ticker" && json.at("announcement") == true) ++count;
  }
  co_return count;
}

TEST(ControllerTick, AnnouncesAndDropsDevicesGoneQuiet) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  TickWorld world;
  // More than the one announcement made when listening starts: the rest come from ticks.
  auto announcements = asio::co_spawn(
      world.peer->context(), countOurAnnouncements(world.pair.addressB(), 3), asio::use_future);
  std::promise<std::exception_ptr> started;
  asio::post(world.self->context(), [&] {
    world.controller->devices().observe(
        [&](const auto&) { world.lists.publish(world.controller->devices().items()); });
    world.controller->startServer([&](std::exception_ptr error) { started.set_value(error); });
  });
  ASSERT_EQ(started.get_future().get(), nullptr);

  world.peer->run(test::sendOne(R"({"alias":"Quiet","fingerprint":"Q"})", kGroup, kMulticastPort));
  ASSERT_TRUE(world.lists.waitForSize(1));
  world.clock.advance(31s);
  EXPECT_TRUE(world.lists.waitForSize(0)) << "a tick should have dropped the quiet device";
  EXPECT_EQ(announcements.get(), 3);
}

}  // namespace
}  // namespace skiffline
