#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "support/command.hpp"
#include "support/netns.hpp"
#include "support/whole_process.hpp"

// Runs the real application binary inside a network namespace, off screen, and drives it
// through its test probe as a user would: look at the screen, click, resize, take a picture.
namespace skiffline::test {

class AppUnderTest {
 public:
  // How long start-up (two key pairs, the server) and each awaited change may take before a
  // test gives up: a watchdog, not a timing check.
  static constexpr std::chrono::seconds kPatience = kProcessPatience;

  // Starts the app in `netns` with `home` as HOME, a probe socket and a URL log of its
  // own, or `urlLog` when given; `launcher` (a command line such as "prlimit ...") runs it.
  AppUnderTest(Netns& netns, std::filesystem::path home,
               std::optional<std::filesystem::path> urlLog = std::nullopt,
               const std::string& launcher = {}, const std::string& arguments = {});
  ~AppUnderTest();
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  // Sends one probe command and returns its JSON answer; throws when the app does not answer.
  boost::json::value command(const std::string& line);
  // The visible state ("state" of the dump command).
  boost::json::object dump();
  // Dumps until `condition` holds and returns that dump; fails the test after kPatience.
  boost::json::object waitForScreen(
      const std::function<bool(const boost::json::object&)>& condition, const std::string& what);

  // Waits for the app to end by itself: its exit status, or -1 when it had to be killed
  // (after kPatience) or died of a signal.
  int waitForExit();

  // Starts the app again with the same home, runtime folder and environment, as its user
  // would a second time, and waits for that start to end: its exit status (-1 when it had to
  // be killed) and what it wrote.
  std::pair<int, std::string> startAgain(const std::string& arguments = {});

  // Everything the app wrote on stdout and stderr so far.
  std::string output() const;
  // The URLs the app asked the browser to open, one per line.
  std::string openedUrls() const;

 private:
  int connectProbe();

  Netns& _netns;
  TemporaryFolder _runFolder;
  std::filesystem::path _socketPath;
  std::filesystem::path _outputPath;
  std::filesystem::path _urlLogPath;
  pid_t _pid = -1;
  int _probe = -1;
  // The command that starts the app, less its arguments and redirections.
  std::string _environment;
  int _startedAgain = 0;
};

// A private session bus in `netns` with the fake notification service on it, which writes each
// notification's summary as a line of a file; both end with the object.
class NotificationBus {
 public:
  // With `tray`, the service is also the desktop's tray (a StatusNotifierWatcher).
  NotificationBus(Netns& netns, const std::filesystem::path& folder, bool tray = false);
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // For the app's launcher: "env DBUS_SESSION_BUS_ADDRESS=...".
  std::string launcher() const;
  // The bus's address, for other programs on it.
  const std::string& address() const { return _address; }
  // Every summary heard so far, one per line.
  std::string heard() const;
  // The bus names of the tray items registered so far, one per line.
  std::string trayItems() const;
  // Runs dbus-send on the bus with `arguments` ("--dest=... /path interface.Method ...").
  CommandResult send(const std::string& arguments) const;

 private:
  Netns& _netns;
  std::string _address;
  std::filesystem::path _notices;
  std::filesystem::path _trayItems;
  pid_t _daemon = -1;
  pid_t _service = -1;
};

// Helpers for reading a dump.
std::string text(const boost::json::object& dump, std::string_view item);
bool spinnerShown(const boost::json::object& dump);
const boost::json::array& entries(const boost::json::object& dump);
// The row of the device listed under `alias`, or -1.
int rowOf(const boost::json::object& dump, const std::string& alias);
const boost::json::array& transfersOf(const boost::json::object& dump);

// Where a test leaves what people look at afterwards (screenshots): test-artefacts/ of the
// build folder.
std::filesystem::path artefactPath(const std::string& name);

// Tests of the whole app; skipped where network namespaces cannot be made.
class App : public ::testing::Test {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }
};

}  // namespace skiffline::test
