// A device that registers with our server over HTTPS before discovery listens reaches the
// listener once it subscribes: the server's register route and discovery share one channel.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "client/http_client.hpp"
#include "discovery/multicast_service.hpp"
#include "discovery/register_route.hpp"
#include "register_peer.hpp"
#include "security/security_service.hpp"
#include "server/server_service.hpp"
#include "support/netns.hpp"
#include "util/process_values.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWatchdog = 10s;

// Our server with its register route on a loop inside a namespace of its own with only
// `lo`: nothing is ever sent off it. Registered devices go into `channel`.
struct ServerInNamespace {
  struct Routes {
    Routes(asio::any_io_executor executor, const ProcessValues& values,
           SingleListenerChannel<Device>& channel)
        : server(executor, values, {.bindAddress = "127.0.0.1"}),
          registration(server.serverUtils(), channel) {
      server.addRoutes(registration);
    }
    ServerService server;
    RegisterRoute registration;
  };

  ServerInNamespace(const test::Netns& netns, SingleListenerChannel<Device>& channel)
      : loop(netns),
        routes(std::make_unique<Routes>(loop.context().get_executor(), values, channel)) {}
  ~ServerInNamespace() {
    // The server belongs to the loop's thread; it goes there, before the loop stops.
    loop.run([](std::unique_ptr<Routes> gone) -> asio::awaitable<void> {
      gone.reset();
      co_return;
    }(std::move(routes)));
  }

  ProcessValues values;
  test::NetnsLoop loop;
  std::unique_ptr<Routes> routes;
};

asio::awaitable<std::uint16_t> startServer(ServerService& server) {
  const auto state = server.startServer("Receiver", generateSecurityContext(), 0);
  co_return static_cast<std::uint16_t>(state->port);
}

asio::awaitable<void> registerWith(std::uint16_t port) {
  boost::json::object body;
  body["alias"] = "Early";
  body["fingerprint"] = "EARLY";
  const auto client = createClient(test::ownSecurityContext());
  co_await client.postJson(
      "https://127.0.0.1:" + std::to_string(port) + "/api/skiffline/v2/register", std::move(body));
}

TEST(DiscoveryChannel, RegisterBeforeTheListenerSubscribesReachesItOnSubscribing) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::Netns netns("alone");
  // Declared before the device, so it outlives the loop whose sockets call into it.
  SingleListenerChannel<Device> channel;
  MulticastService discovery({DeviceType::headless, "headless"},
                             {.serverState = [] { return std::optional<ServerState>{}; },
                              .securityContext = []() -> const StoredSecurityContext& {
                                return test::ownSecurityContext();
                              },
                              .httpClient = [] { return createClient(test::ownSecurityContext()); },
                              .channel = &channel});
  ServerInNamespace device(netns, channel);
  const auto port = device.loop.run(startServer(device.routes->server));
  device.loop.run(registerWith(port));
  ASSERT_FALSE(channel.hasListener());
  ASSERT_EQ(channel.pendingCount(), 1u);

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
