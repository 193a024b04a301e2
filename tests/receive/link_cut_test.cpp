// A sender whose network goes away in the middle of an upload: the real server in namespace
// `b`, curl uploading to it from namespace `a`, and then the link between them cut. No packet
// says the connection is gone, so only the server's own limits can end it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include "log_capture.hpp"
#include "model/dto/file_dto.hpp"
#include "receive/receive_controller.hpp"
#include "security/security_service.hpp"
#include "server/http/server.hpp"
#include "server/server_service.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "support/test_identity.hpp"
#include "support/whole_process.hpp"
#include "util/logging.hpp"
#include "util/process_values.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Short stand-ins for the program's minutes-long limits, so the test needs no long waits.
constexpr auto kNoProgressLimit = 1s;
// Longer than a loaded machine takes to start curl after the prepare, which the idle rule
// counts from.
constexpr auto kSessionIdleLimit = 3s;
// Watchdogs: only a failing test waits this long.
constexpr auto kWatchdog = 20s;
constexpr auto kPollPause = 20ms;
constexpr std::size_t kUploadBytes = 64 * 1024 * 1024;
// Slow enough that the upload is still under way when the link goes.
constexpr std::string_view kSenderRate = "2M";

// Runs `work` on the loop's thread (the server's core thread) and returns its result.
template <class F>
auto onLoop(test::NetnsLoop& loop, F work) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(work));
  auto result = task.get_future();
  asio::post(loop.context(), [&task] { task(); });
  if (result.wait_for(kWatchdog) != std::future_status::ready)
    throw std::runtime_error("the server's loop did not answer");
  return result.get();
}

bool eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + kWatchdog;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (condition()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

class PeerLinkCut : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    registerFileDtoMapper();
    _root = test::makeTempDirectory();
    _destination = _root + "/Downloads";
    fs::create_directories(_destination);
    _values.defaultDestinationDirectory = _destination;
    _values.defaultCacheDirectory = _root + "/cache";
    _pair = std::make_unique<test::NetnsPair>();
    // Attached before the loop's thread starts and taken off after it ends: the logger's list of
    // sinks is read by every record that thread writes.
    _log.emplace(log::receive());
    _serverLoop = std::make_unique<test::NetnsLoop>(_pair->b());
    ServerServiceOptions options{.bindAddress = _pair->addressB()};
    options.http.transferTimeout = kNoProgressLimit;
    const auto executor = _serverLoop->context().get_executor();
    _service = std::make_unique<ServerService>(executor, _values, options);
    _receive = std::make_unique<ReceiveController>(
        executor, _service->serverUtils(), _values,
        ReceiveSettings{.showToken = "show", .sessionIdleTimeout = kSessionIdleLimit});
    _service->addRoutes(*_receive);
    const auto started = onLoop(*_serverLoop, [&] {
      return _service->startServer("Receiver", generateSecurityContext(), 0);
    });
    ASSERT_TRUE(started.has_value());
    _base = "https://" + _pair->addressB() + ":" + std::to_string(started->port);
  }

  void TearDown() override {
    if (_service) {
      // The service's timers belong to the loop's context: it goes on the loop's thread,
      // and before the context that its timers were made from.
      onLoop(*_serverLoop, [&] {
        _service->httpServer()->stop();
        _receive.reset();
        _service.reset();
        return 0;
      });
    }
    _serverLoop.reset();
    _log.reset();
    std::error_code ignored;
    if (!_root.empty()) fs::remove_all(_root, ignored);
  }

  std::optional<ServerState> state() {
    return onLoop(*_serverLoop, [&] {
      return testing::unsharedState(_service->serverUtils().getStateOrNull());
    });
  }

  // curl in the sender's namespace; the whole command is bounded by runCommand's time-out.
  std::string curlFromSender(const std::string& arguments) {
    return test::runCommand("ip netns exec " + _pair->a().name() + " curl -sk " + arguments).output;
  }

  std::string _root;
  std::string _destination;
  std::unique_ptr<test::NetnsPair> _pair;
  std::optional<test::LogCapture> _log;
  std::unique_ptr<test::NetnsLoop> _serverLoop;
  ProcessValues _values;
  std::unique_ptr<ServerService> _service;
  std::unique_ptr<ReceiveController> _receive;
  std::string _base;
};

TEST_F(PeerLinkCut, FileFailsLeavesNothingAndTheIdleRuleClosesTheSession) {
  const auto source = _root + "/source.bin";
  std::ofstream(source).close();
  fs::resize_file(source, kUploadBytes);
  const auto prepared = json::parse(curlFromSender(
      "-X POST " + _base + "/api/skiffline/v2/prepare-upload -d " +
      test::shellQuote(
          R"({"info":{"alias":"Sender","fingerprint":"F0"},"files":{)"
          R"("f1":{"id":"f1","fileName":"big.bin","size":67108864,"fileType":"other"},)"
          R"("f2":{"id":"f2","fileName":"later.bin","size":1,"fileType":"other"}}})")));
  const auto sessionId = std::string(prepared.at("sessionId").as_string());
  const auto token = std::string(prepared.at("files").at("f1").as_string());

  const auto sender = _pair->a().spawn(
      {"curl", "-sk", "-o", "/dev/null", "--limit-rate", std::string(kSenderRate), "--data-binary",
       "@" + source, "-H", "Content-Type: application/octet-stream",
       _base + "/api/skiffline/v2/upload?sessionId=" + sessionId + "&fileId=f1&token=" + token});
  ASSERT_TRUE(eventually([&] { return test::bytesBelow(_destination) > 0; }))
      << "the upload never began";
  test::runCommand("ip -n " + _pair->a().name() + " link set " +
                   std::string(test::NetnsPair::kInterface) + " down");

  ASSERT_TRUE(eventually([&] {
    const auto now = state();
    return !now->session || now->session->files.receiving("f1").status == FileStatus::failed;
  })) << "the stalled upload never failed";
  EXPECT_TRUE(fs::is_empty(_destination)) << "a partial file was left behind";
  EXPECT_TRUE(eventually([&] { return !state()->session.has_value(); }))
      << "the session outlived the idle rule";
  EXPECT_TRUE(_log->waitForLineContaining(
      "Closing session " + sessionId + ": its sender has uploaded nothing for", kWatchdog));
  EXPECT_TRUE(fs::is_empty(_destination));
  _pair->a().wait(sender, 0ms);  // cut off from the server, it would wait for ever
}

}  // namespace
}  // namespace skiffline
