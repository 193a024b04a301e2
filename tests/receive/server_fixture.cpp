#include "server_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "model/dto/file_dto.hpp"
#include "security/security_service.hpp"
#include "server/http/server.hpp"
#include "support/command.hpp"
#include "support/test_identity.hpp"
#include "util/logging.hpp"

namespace skiffline::testing {
namespace {

namespace json = boost::json;
// 500 tries with pauses of 20 ms bound a wait at about ten seconds, plus the time the checks
// themselves take.
constexpr int kPollTries = 500;
constexpr std::chrono::milliseconds kPollPause{20};

// One key pair for the whole run: generating one per test would only slow the suite down.
const StoredSecurityContext& serverContext() {
  static const StoredSecurityContext context = generateSecurityContext();
  return context;
}

// Removes just the given sink, found by pointer, so other sinks of the shared logger stay in
// place.
void detach(const std::shared_ptr<spdlog::logger>& logger, const std::shared_ptr<LogLines>& sink) {
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

}  // namespace

std::vector<std::string> LogLines::lines() {
  // mutex_ belongs to the spdlog base class, which holds it while it calls sink_it_. Taking it
  // here lets the test thread read while the core thread logs.
  std::lock_guard<std::mutex> lock(mutex_);
  return _lines;
}

bool LogLines::contains(const std::string& line) {
  // Searches a copy, so the lock is not held meanwhile. The whole line must match; a part of it is
  // not enough.
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

void LogLines::sink_it_(const spdlog::details::log_msg& message) {
  // The payload is the message without time or level, and it is copied because the view is valid
  // only during the call. The base class already holds the lock, so taking it here would deadlock.
  _lines.emplace_back(message.payload.data(), message.payload.size());
}

void ServerTest::SetUp() {
  registerFileDtoMapper();
  _root = test::makeTempDirectory();
  _destination = _root + "/Downloads";
  std::filesystem::create_directories(_destination);
  _values.defaultDestinationDirectory = _destination;
  _values.defaultCacheDirectory = _root + "/cache";
  // Devices are delivered through the _deliveries loop, which runs only inside heardDevices().
  // _heard is therefore filled on the thread that reads it and needs no lock.
  _discovered.subscribe(_deliveries.get_executor(),
                        [this](Device device) { _heard.push_back(std::move(device)); });
  // Attached while the core thread is idle; the loggers are only used there.
  log::receive()->sinks().push_back(_receiveLog);
  log::server()->sinks().push_back(_serverLog);
  startService(options());
}

void ServerTest::TearDown() {
  // Must come first: the sink lists may be changed only once the core thread has stopped logging
  // to them.
  stopService();
  detach(log::receive(), _receiveLog);
  detach(log::server(), _serverLog);
  for (const auto& line : _receiveLog->lines()) {
    for (const auto& token : _tokens) {
      EXPECT_EQ(line.find(token), std::string::npos) << "a token was logged: " << line;
    }
  }
  // With an error code, remove_all reports a failed clean-up here instead of throwing out of
  // TearDown.
  std::error_code ignored;
  std::filesystem::remove_all(_root, ignored);
}

ServiceOptions ServerTest::options() {
  return ServiceOptions{.clock = &clock, .showToken = std::string(kShowToken)};
}

ServerTest::Running::Running(boost::asio::any_io_executor executor, const ProcessValues& values,
                             SingleListenerChannel<Device>& discovered,
                             const ServiceOptions& options)
    : service(executor, values, {.http = options.http, .bindAddress = options.bindAddress}),
      receive(executor, service.serverUtils(), values,
              {.clock = options.clock,
               .decisions = options.decisions,
               .showToken = resolveShowToken(options.showToken),
               .sessionIdleTimeout = options.sessionIdleTimeout,
               .firstUploadTimeout = options.firstUploadTimeout,
               .stallWindow = options.stallWindow,
               .stallMinBytes = options.stallMinBytes,
               .prepareBodyTimeout = options.prepareBodyTimeout,
               .offerLimits = options.offerLimits,
               .fileWork = options.fileWork}),
      registration(service.serverUtils(), discovered, *options.clock),
      webSend(service.serverUtils(), executor, options.decisions) {
  service.addRoutes(receive);
  service.addRoutes(registration);
  service.addRoutes(webSend);
}

void ServerTest::startService(ServiceOptions options) {
  // SetUp has already started a server, so a test that calls this again with other options
  // replaces that one.
  stopService();
  _running = std::make_unique<Running>(core.executor(), _values, _discovered, options);
  // The blanks around the alias let a test see that it is trimmed. Port 0 asks the system for a
  // free port, and the one really bound is read back below.
  auto started = core.runOnCore(
      [&] { return service().startServer("  " + std::string(kAlias) + "\t", serverContext(), 0); });
  ASSERT_TRUE(started.has_value());
  _port = static_cast<std::uint16_t>(started->port);
}

void ServerTest::stopService() {
  if (!_running) return;
  // Hands the server object out of the core call, so that its connections can still be counted
  // after stop().
  auto server = core.runOnCore([&] {
    auto running = service().httpServer();
    if (running) running->stop();
    return running;
  });
  // Handlers still running refer to the service: let them end first.
  for (int i = 0; server && i < kPollTries; ++i) {
    if (core.runOnCore([&] { return server->activeConnections(); }) == 0) break;
    std::this_thread::sleep_for(kPollPause);
  }
  // Reached even if connections remain after the last try. The objects are destroyed on the core
  // thread, where their work runs.
  core.runOnCore([&] { _running.reset(); });
}

const std::string& ServerTest::fingerprint() const {
  return serverContext().certificateHash;
}

test::HttpResult ServerTest::request(std::string method, std::string target, std::string body,
                                     test::Headers headers) {
  return test::httpsRequest(_port, std::move(method), std::move(target), std::move(body),
                            std::move(headers));
}

std::optional<ServerState> ServerTest::state() {
  return core.runOnCore([&] {
    // For this thread, a state that shares nothing with the core's: the core writes its tables
    // in place once it holds them alone.
    auto state = service().serverUtils().getStateOrNull();
    if (state && state->session) state->session->files = state->session->files.unshared();
    if (state && state->webSendState) {
      state->webSendState->sessions = state->webSendState->sessions.unshared();
      state->webSendState->files = state->webSendState->files.unshared();
    }
    return state;
  });
}

// The change receives a copy of the current state and returns the new one. It dereferences that
// state, so a server must be running.
void ServerTest::setState(const std::function<ServerState(ServerState)>& change) {
  core.runOnCore([&] {
    service().serverUtils().setState(
        [&](const std::optional<ServerState>& current) { return change(*current); });
  });
}

bool ServerTest::eventually(
    const std::function<bool(const std::optional<ServerState>&)>& condition) {
  // Each try fetches a fresh copy of the state and evaluates the condition on the calling thread,
  // the first time without any pause.
  for (int i = 0; i < kPollTries; ++i) {
    if (condition(state())) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

std::string ServerTest::Prepared::token(const std::string& fileId) const {
  for (const auto& [id, token] : tokens)
    if (id == fileId) return token;
  // A missing token fails the test but still returns, so the caller goes on with an empty one.
  ADD_FAILURE() << "no token for " << fileId;
  return {};
}

// The info text is inserted as it is and must be valid JSON, whereas ids and names are escaped by
// the serializer. An id given twice overwrites its first entry. With sizes {{"f1", 3}}, f1
// announces 3 bytes and any other file 1.
std::string ServerTest::prepareBody(const std::vector<std::pair<std::string, std::string>>& files,
                                    std::string info, const Sizes& sizes) {
  json::object offered;
  for (const auto& [id, name] : files) {
    const auto size = sizes.find(id);
    offered[id] = json::object{{"id", id},
                               {"fileName", name},
                               {"size", size == sizes.end() ? 1 : size->second},
                               {"fileType", "other"}};
  }
  return R"({"info":)" + info + R"(,"files":)" + json::serialize(offered) + "}";
}

ServerTest::Prepared ServerTest::prepare(
    const std::vector<std::pair<std::string, std::string>>& files, const Sizes& sizes) {
  auto answer =
      post("/api/skiffline/v2/prepare-upload", prepareBody(files, std::string(kSenderInfo), sizes));
  // EXPECT is used because ASSERT cannot leave a function that returns a value. After a refusal
  // the lookup of sessionId below throws.
  EXPECT_EQ(answer.status, 200u) << answer.body;
  noteTokens(answer.body);
  Prepared prepared;
  auto parsed = json::parse(answer.body).as_object();
  prepared.sessionId = std::string(parsed.at("sessionId").as_string());
  for (const auto& member : parsed.at("files").as_object())
    prepared.tokens.emplace_back(std::string(member.key()),
                                 std::string(member.value().as_string()));
  return prepared;
}

unsigned ServerTest::prepareStatusFrom(
    const std::string& sourceAddress,
    const std::vector<std::pair<std::string, std::string>>& files) {
  const auto result = test::runCommand(
      "curl -sk -o /dev/null -w '%{http_code}' --interface " + test::shellQuote(sourceAddress) +
      " -X POST --data-binary " + test::shellQuote(prepareBody(files)) + " " +
      test::shellQuote("https://127.0.0.1:" + std::to_string(port()) +
                       "/api/skiffline/v2/prepare-upload"));
  return static_cast<unsigned>(std::atoi(result.output.c_str()));
}

std::size_t ServerTest::connectionsFrom(const std::string& address) {
  return core.runOnCore([&]() -> std::size_t {
    const auto& server = service().httpServer();
    return server ? server->connectionsFrom(address) : 0;
  });
}

void ServerTest::noteTokens(const std::string& prepareAnswer) {
  auto parsed = json::parse(prepareAnswer).as_object();
  // A v2 body keeps its tokens under "files" and a v1 body is the map itself, so a v1 offer noted
  // here must not use "files" as a file id.
  const auto* files = parsed.if_contains("files");
  const auto& map = files ? files->as_object() : parsed;
  for (const auto& member : map) _tokens.emplace_back(member.value().as_string());
}

std::string ServerTest::uploadTarget(const Prepared& session, const std::string& fileId) const {
  // The parts are joined without URL escaping, so file ids must consist of characters that a query
  // can carry as they are.
  return "/api/skiffline/v2/upload?sessionId=" + session.sessionId + "&fileId=" + fileId +
         "&token=" + session.token(fileId);
}

std::string ServerTest::readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Device> ServerTest::heardDevices() {
  // Delivered on the core thread's turns into our own loop; run it here to collect them.
  _deliveries.restart();
  _deliveries.poll();
  return _heard;
}

::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // Both ends are given, so unequal lengths are fine: "abc" against "abcd" differs first at 3.
  auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected; first difference at " << (mismatch.first - actual.begin());
}

std::string randomBytes(std::size_t size, unsigned seed) {
  // The standard fixes the sequence of this generator, so one seed gives the same bytes on each
  // platform.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace skiffline::testing
