#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/io_context.hpp>

#include "model/device.hpp"
#include "model/state/server_state.hpp"
#include "discovery/register_route.hpp"
#include "receive/receive_controller.hpp"
#include "server/server_service.hpp"
#include "support/core_thread.hpp"
#include "support/https_client.hpp"
#include "support/manual_clock.hpp"
#include "util/process_values.hpp"
#include "util/single_listener_channel.hpp"
#include "util/worker_pool.hpp"
#include "web_send/send_controller.hpp"

namespace skiffline::testing {

// Collects what a logger writes, one formatted message per entry.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines();
  bool contains(const std::string& line);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  std::vector<std::string> _lines;
};

// What a test may change about the server before startService().
struct ServiceOptions {
  Clock* clock = nullptr;
  // Who decides on offers and browsers; none: offers are accepted at once.
  Decisions* decisions = nullptr;
  // None: from the environment, as the app does.
  std::optional<std::string> showToken{};
  std::chrono::steady_clock::duration sessionIdleTimeout = kSessionIdleTimeout;
  std::chrono::steady_clock::duration firstUploadTimeout = kFirstUploadTimeout;
  std::chrono::steady_clock::duration stallWindow = kStallWindow;
  std::uint64_t stallMinBytes = kStallMinBytes;
  std::chrono::steady_clock::duration prepareBodyTimeout = kPrepareBodyTimeout;
  OfferBudget::Limits offerLimits = kOfferLimits;
  // Where small files are written; none: on the core thread. It must outlive the service.
  WorkerPool* fileWork = nullptr;
  http::ServerOptions http{};
  std::string bindAddress = "127.0.0.1";
};

// The real ServerService with the receive, register and web-send routes on 127.0.0.1 (a free port), with
// a fresh destination folder, on a core thread, and the Receive and Server log lines of the
// test.
class ServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kAlias = "Receiver";
  static constexpr std::string_view kShowToken = "0123456789abcdef0123456789abcdef0123";

  void SetUp() override;
  void TearDown() override;

  // Options the test may change before startService() (SetUp starts it with these defaults).
  ServiceOptions options();
  void startService(ServiceOptions options);
  void stopService();

  ServerService& service() { return _running->service; }
  ReceiveController& receiveController() { return _running->receive; }
  SendController& webSend() { return _running->webSend; }
  std::uint16_t port() const { return _port; }
  const std::string& fingerprint() const;
  const std::string& destination() const { return _destination; }

  test::HttpResult request(std::string method, std::string target, std::string body = {},
                           test::Headers headers = {});
  test::HttpResult post(std::string target, std::string body = {}) {
    return request("POST", std::move(target), std::move(body));
  }

  // The current state, copied on the core thread.
  std::optional<ServerState> state();
  void setState(const std::function<ServerState(ServerState)>& change);
  // Waits (bounded) until the state satisfies `condition`.
  bool eventually(const std::function<bool(const std::optional<ServerState>&)>& condition);

  // A prepare-upload (v2) from this test for these files, e.g. {{"f1", "a.txt"}}.
  struct Prepared {
    std::string sessionId;
    std::vector<std::pair<std::string, std::string>> tokens;  // file id -> token, in order
    std::string token(const std::string& fileId) const;
  };
  // The size each file announces, by file id; one byte for a file not named.
  using Sizes = std::map<std::string, std::int64_t>;
  static constexpr std::string_view kSenderInfo = R"({"alias":"Sender","fingerprint":"F0"})";
  static std::string prepareBody(const std::vector<std::pair<std::string, std::string>>& files,
                                 std::string info = std::string(kSenderInfo),
                                 const Sizes& sizes = {});
  Prepared prepare(const std::vector<std::pair<std::string, std::string>>& files,
                   const Sizes& sizes = {});
  std::string uploadTarget(const Prepared& session, const std::string& fileId) const;
  // The status of a prepare-upload (v2) for these files sent from `sourceAddress` (127.0.0.2:
  // another device, as the server sees it), with curl.
  unsigned prepareStatusFrom(const std::string& sourceAddress,
                             const std::vector<std::pair<std::string, std::string>>& files);
  // The connections the server holds from `address` now.
  std::size_t connectionsFrom(const std::string& address);

  static std::string readFile(const std::string& path);
  std::vector<std::string> receiveLog() { return _receiveLog->lines(); }
  // Remembers the tokens of a prepare answer (v1 or v2 body) for the log check of TearDown.
  void noteTokens(const std::string& prepareAnswer);

  // Every Device that register requests put on the discovery channel so far.
  std::vector<Device> heardDevices();

  test::CoreThread core;
  ManualClock clock;
  std::shared_ptr<LogLines> _receiveLog = std::make_shared<LogLines>();
  std::shared_ptr<LogLines> _serverLog = std::make_shared<LogLines>();

 private:
  // The server and its routes, as the app puts them together.
  struct Running {
    Running(boost::asio::any_io_executor executor, const ProcessValues& values,
            SingleListenerChannel<Device>& discovered, const ServiceOptions& options);
    ServerService service;
    ReceiveController receive;
    RegisterRoute registration;
    SendController webSend;
  };

  std::string _root;
  std::string _destination;
  ProcessValues _values;
  SingleListenerChannel<Device> _discovered;
  boost::asio::io_context _deliveries;
  std::vector<Device> _heard;
  std::unique_ptr<Running> _running;
  // Every token handed out in the test; none may show up in a log line.
  std::vector<std::string> _tokens;
  std::uint16_t _port = 0;
};

// Compares file contents without printing megabytes of them on failure.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected);

// Deterministic bytes that are not text.
std::string randomBytes(std::size_t size, unsigned seed = 7);

}  // namespace skiffline::testing
