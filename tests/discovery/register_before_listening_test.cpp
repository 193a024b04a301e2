// A device that registers with our server over HTTPS before discovery listens reaches the
// listener once it subscribes. This goes through the process-wide device channel, so it is
// the only test of this executable that subscribes to it.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "skiffline_core/controller/http_client_provider.hpp"
#include "skiffline_core/multicast_provider.hpp"
#include "skiffline_core/security_service.hpp"
#include "skiffline_core/server_provider.hpp"
#include "support/netns.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWatchdog = 10s;

// Our server on a loop inside a namespace
// of its own with only `lo`: nothing is ever sent off it.
struct ServerInNamespace {
  explicit ServerInNamespace(const test::Netns& netns) : loop(netns) {
    server = std::make_unique<ServerService>(loop.context().get_executor(),
                                             ServerServiceOptions{.bindAddress = "127.0.0.1"});
  }
  ~ServerInNamespace() {
    // The server belongs to the loop's thread; it goes there, before the loop stops.
    loop.run([](std::unique_ptr<ServerService> gone) -> asio::awaitable<void> {
      gone.reset();
      co_return;
    }(std::move(server)));
  }

  test::NetnsLoop loop;
  std::unique_ptr<ServerService> server;
};

asio::awaitable<std::uint16_t> startServer(ServerService& server) {
  const auto state = server.startServer("Receiver", generateSecurityContext(), 0);
  co_return static_cast<std::uint16_t>(state->port);
}

asio::awaitable<void> registerWith(std::uint16_t port) {
  boost::json::object body;
  body["alias"] = "Early";
  body["fingerprint"] = "EARLY";
  const auto client = createClient(securityContext());
  co_await client.postJson(
      "https://127.0.0.1:" + std::to_string(port) + "/api/skiffline/v2/register", std::move(body));
}

TEST(DiscoveryChannel, RegisterBeforeTheListenerSubscribesReachesItOnSubscribing) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::Netns netns("alone");
  // Declared before the device, so it outlives the loop whose sockets call into it.
  MulticastService discovery({DeviceType::headless, "headless"},
                             {.serverState = [] { return std::optional<ServerState>{}; }});
  ServerInNamespace device(netns);
  const auto port = device.loop.run(startServer(*device.server));
  device.loop.run(registerWith(port));
  ASSERT_FALSE(streamController().hasListener());

  std::promise<Device> first;
  device.loop.run(discovery.startListener([&first, delivered = false](Device heard) mutable {
    if (!std::exchange(delivered, true)) first.set_value(std::move(heard));
  }));
  auto heard = first.get_future();
  ASSERT_EQ(heard.wait_for(kWatchdog), std::future_status::ready);
  const auto registered = heard.get();
  EXPECT_EQ(registered.alias, "Early");
  EXPECT_EQ(registered.ip, "127.0.0.1");
}

}  // namespace
}  // namespace skiffline
