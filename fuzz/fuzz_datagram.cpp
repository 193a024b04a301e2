// Feeds arbitrary datagrams to the discovery service as its listening sockets would: one
// started MulticastService handles each input from a peer on 127.0.0.1, publishing what it
// reads and answering announcements (a register call to the port the datagram names, then
// the UDP answer when that fails). It must never let an exception out or hang; a device it
// publishes must carry the sender's address and never our own fingerprint.
//
// The answers go out for real, so the target refuses to run outside a network namespace
// that has nothing but loopback (fuzz/run_fuzz.sh makes one): there the register calls find
// no peer and the group datagram has no route.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/http_client.hpp"
#include "discovery/multicast_service.hpp"
#include "discovery/multicast_sockets.hpp"
#include "security/security_service.hpp"
#include "server/server_service.hpp"
#include "util/logging.hpp"

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSenderIp = "127.0.0.1";
constexpr std::string_view kOwnFingerprint =
    "0b5c1e7d4f3a2b19c8e6d5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4";
constexpr std::chrono::milliseconds kCallLimit{2000};
// Well above the call limit: a datagram still being handled after this is a hang.
constexpr std::chrono::seconds kHangLimit{8};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "Datagram fuzz: %s\n", what);
  std::abort();
}

bool onlyLoopback() {
  return skiffline::withoutLoopbackAndLinkLocal(skiffline::listSystemInterfaces()).empty();
}

struct Fixture {
  asio::io_context io;
  skiffline::StoredSecurityContext identity;
  skiffline::SingleListenerChannel<skiffline::Device> channel;
  skiffline::MulticastService* service = nullptr;
  std::size_t published = 0;
};

Fixture* gFixture = nullptr;

void checkPublished(const skiffline::Device& device) {
  if (device.ip != kSenderIp) fail("a published device lost the sender's address");
  if (device.fingerprint == kOwnFingerprint) fail("our own datagram was published");
  ++gFixture->published;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (!onlyLoopback()) fail("run me inside a network namespace with only loopback");
  // The log lines about peers are formatted from hostile text: they are written, to nowhere.
  const auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  for (const auto& logger : {skiffline::log::multicast(), skiffline::log::httpClient()}) {
    logger->sinks() = {sink};
    logger->set_level(spdlog::level::trace);
  }
  auto* fixture = new Fixture;  // lives for the whole run, like the service of the program
  fixture->identity = skiffline::generateSecurityContext();
  fixture->identity.certificateHash = std::string(kOwnFingerprint);
  const auto client = skiffline::createClient(fixture->identity, {.timeLimit = kCallLimit});
  fixture->service = new skiffline::MulticastService(
      {skiffline::DeviceType::desktop, "fuzz"},
      {.serverState =
           [] { return skiffline::ServerState{.alias = "Fuzz", .port = skiffline::kServerPort}; },
       .securityContext = [fixture]() -> const skiffline::StoredSecurityContext& {
         return fixture->identity;
       },
       .httpClient = [client] { return client; },
       // Loopback alone: the sender's network, so announcements are answered, while
       // nothing is listened on or broadcast to (loopback is left out of both).
       .interfaces =
           [] {
             return std::vector<skiffline::NetworkInterface>{
                 {"lo", {{asio::ip::make_address(kSenderIp), 8}}}};
           },
       .channel = &fixture->channel});
  asio::co_spawn(fixture->io, fixture->service->startListener(checkPublished),
                 [](std::exception_ptr error) {
                   if (error) fail("starting the listener failed");
                 });
  fixture->io.run();
  gFixture = fixture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& io = gFixture->io;
  bool handled = false;
  asio::co_spawn(
      io,
      gFixture->service->handleDatagram(std::string(reinterpret_cast<const char*>(data), size),
                                        std::string(kSenderIp)),
      [&](std::exception_ptr error) {
        if (error) fail("handling a datagram let an exception out");
        handled = true;
      });
  io.restart();
  io.run_for(kHangLimit);
  if (!handled) fail("a datagram was still being handled after the hang limit");
  if (gFixture->published > 1) fail("one datagram published more than one device");
  gFixture->published = 0;
  return 0;
}
