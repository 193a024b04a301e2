#include "app/app_harness.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace skiffline::test {
namespace {

namespace json = boost::json;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(5);
// Checked before each chunk is appended, so an answer can pass this by at most one 4096-byte read.
constexpr std::size_t kMaxAnswerSize = 1024 * 1024;
// For the session bus and the notification service to come up.
constexpr auto kBusPatience = std::chrono::seconds(10);

// Clamped at zero because poll takes a negative timeout as "wait forever"; with 0 it only looks at
// what is already there.
int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

AppUnderTest::AppUnderTest(Netns& netns, std::filesystem::path home,
                           std::optional<std::filesystem::path> urlLog, const std::string& launcher,
                           const std::string& arguments)
    : _netns(netns),
      _socketPath(_runFolder.path() / "probe.sock"),
      _outputPath(_runFolder.path() / "output.log"),
      _urlLogPath(urlLog.value_or(_runFolder.path() / "opened-urls.log")) {
  const auto runtime = _runFolder.path() / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // The app reads its folders from HOME and the XDG variables only; pin them all so the
  // machine's own settings cannot leak in.
  _environment =
      "env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software"
      " HOME=" +
      shellQuote(home.string()) + " XDG_CONFIG_HOME=" + shellQuote((home / ".config").string()) +
      " XDG_RUNTIME_DIR=" + shellQuote(runtime.string()) +
      " SKIFFLINE_UI_PROBE=" + shellQuote(_socketPath.string()) +
      " SKIFFLINE_URL_OPENER_LOG=" + shellQuote(_urlLogPath.string()) + " " + launcher + " " +
      shellQuote(SKIFFLINE_APP_BINARY);
  const std::string commandLine = "exec " + _environment + " " + arguments + " >" +
                                  shellQuote(_outputPath.string()) + " 2>&1";
  _pid = _netns.spawn({"sh", "-c", commandLine});
  _probe = connectProbe();
}

AppUnderTest::~AppUnderTest() {
  if (_probe >= 0) ::close(_probe);
  // Already -1 after waitForExit, which keeps the signal from going to a process that has been
  // waited for.
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    _netns.wait(_pid, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
  }
}

std::pair<int, std::string> AppUnderTest::startAgain(const std::string& arguments) {
  const auto output = _runFolder.path() / ("again-" + std::to_string(++_startedAgain) + ".log");
  const pid_t again = _netns.spawn(
      {"sh", "-c", "exec " + _environment + " " + arguments + " >" + shellQuote(output.string()) +
                       " 2>&1"});
  const int status =
      _netns.wait(again, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  std::ifstream in(output);
  return {status, std::string(std::istreambuf_iterator<char>(in), {})};
}

int AppUnderTest::connectProbe() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = _socketPath.string();
  // The terminating null must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("probe path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Connecting fails until the app listens on its socket, so each attempt takes a fresh
    // descriptor and closes it on failure.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(kPollInterval);
  }
  throw std::runtime_error("the app's probe never answered; its output:\n" + output());
}

// Bytes read are kept only for this call, so commands must run one at a time, each answer read to
// its newline before the next is sent.
json::value AppUnderTest::command(const std::string& line) {
  const std::string request = line + "\n";
  // MSG_NOSIGNAL turns a write to an app that has gone into an error return; otherwise SIGPIPE
  // would end the whole test program. A partial send counts as a failure too.
  if (::send(_probe, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("probe: cannot send " + line + "; app output:\n" + output());
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A stream socket may deliver one answer in several pieces; only the closing newline marks it
  // complete.
  while (answer.empty() || answer.back() != '\n') {
    pollfd ready{_probe, POLLIN, 0};
    // The deadline covers the whole answer, so a slow trickle of chunks does not extend it.
    if (::poll(&ready, 1, remainingMilliseconds(deadline)) <= 0) {
      throw std::runtime_error("probe: no answer to " + line + "; app output:\n" + output());
    }
    char buffer[4096];
    const ssize_t n = ::recv(_probe, buffer, sizeof buffer, 0);
    // Zero bytes means the app closed the connection, for example by exiting in the middle of a
    // command.
    if (n <= 0 || answer.size() > kMaxAnswerSize) {
      throw std::runtime_error("probe: connection lost on " + line + "; app output:\n" + output());
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return json::parse(answer);
}

json::object AppUnderTest::dump() {
  auto answer = command("dump");
  return answer.as_object().at("state").as_object();
}

json::object AppUnderTest::waitForScreen(const std::function<bool(const json::object&)>& condition,
                                         const std::string& what) {
  json::object last;
  // Each dump is stored before it is tested, so the failure message and the returned value show
  // the last screen seen. A timeout does not throw: the caller goes on with a dump that did not
  // meet its condition.
  if (eventually([&] { return condition(last = dump()); }, kPatience)) return last;
  ADD_FAILURE() << "the screen never showed " << what << "; last seen: " << json::serialize(last)
                << "\napp output:\n"
                << output();
  return last;
}

int AppUnderTest::waitForExit() {
  // Gives up the pid first, so the destructor neither signals nor waits again, and a second call
  // returns -1 at once.
  const pid_t pid = std::exchange(_pid, -1);
  return pid > 0 ? _netns.wait(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))
                 : -1;
}

std::string AppUnderTest::output() const {
  return readFile(_outputPath);
}

std::string AppUnderTest::openedUrls() const {
  return readFile(_urlLogPath);
}

std::string text(const json::object& dump, std::string_view item) {
  return std::string(dump.at(item).as_object().at("text").as_string());
}

bool spinnerShown(const json::object& dump) {
  const auto& spinner = dump.at("spinner").as_object();
  return spinner.at("visible").as_bool() && spinner.at("running").as_bool();
}

// The reference points into `dump`, so the caller must keep that object alive while using it.
const json::array& entries(const json::object& dump) {
  return dump.at("list").as_object().at("entries").as_array();
}

// Returns the entry's own "row" value, not its index in the array; if two devices share an alias,
// the first one listed wins.
int rowOf(const json::object& dump, const std::string& alias) {
  for (const auto& entry : entries(dump)) {
    if (text(entry.as_object(), "alias") == alias)
      return static_cast<int>(entry.as_object().at("row").to_number<int>());
  }
  return -1;
}

const json::array& transfersOf(const json::object& dump) {
  return dump.at("transfers").as_object().at("entries").as_array();
}

std::filesystem::path artefactPath(const std::string& name) {
  const auto folder = std::filesystem::path(SKIFFLINE_BINARY_DIR) / "test-artefacts";
  std::filesystem::create_directories(folder);
  return folder / name;
}

NotificationBus::NotificationBus(Netns& netns, const std::filesystem::path& folder, bool tray)
    : _netns(netns),
      _address("unix:path=" + (folder / "bus").string()),
      _notices(folder / "notices.txt"),
      _trayItems(folder / "tray-items.txt") {
  const auto socket = folder / "bus";
  _daemon = _netns.spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + _address});
  // The socket must exist before the service starts, as the service connects to this address.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, kBusPatience))
      << "no session bus";
  std::vector<std::string> service{"env", "DBUS_SESSION_BUS_ADDRESS=" + _address,
                                    SKIFFLINE_FAKE_NOTIFICATIONS, _notices.string()};
  if (tray) service.push_back(_trayItems.string());
  _service = _netns.spawn(service);
  // The tray, when asked for, is taken before the notifications: their owner means both are up.
  EXPECT_TRUE(eventually(
      [&] {
        // Asks the bus daemon itself who owns the name; a failed call lacks "boolean true" as well
        // and is simply retried.
        return send("--dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner"
                    " string:org.freedesktop.Notifications")
                   .output.find("boolean true") != std::string::npos;
      },
      kBusPatience))
      << "the notification service did not come up";
}

NotificationBus::~NotificationBus() {
  // The service goes before the daemon whose bus it is using.
  _netns.wait(_service, std::chrono::milliseconds(0));
  _netns.wait(_daemon, std::chrono::milliseconds(0));
}

// Starts with env, so further NAME=value pairs can be appended before the app's binary.
std::string NotificationBus::launcher() const {
  return "env DBUS_SESSION_BUS_ADDRESS=" + shellQuote(_address);
}

std::string NotificationBus::heard() const {
  return readFile(_notices);
}

std::string NotificationBus::trayItems() const {
  return readFile(_trayItems);
}

// --print-reply makes dbus-send wait for the answer, which is what lets callers search the output
// and check the exit code.
CommandResult NotificationBus::send(const std::string& arguments) const {
  return runIn(_netns, "DBUS_SESSION_BUS_ADDRESS=" + shellQuote(_address) +
                           " dbus-send --session --print-reply " + arguments);
}

}  // namespace skiffline::test
