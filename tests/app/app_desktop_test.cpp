// The window as a desktop program: how the list and the transfers share it, the hints it
// gives, the tray icon it keeps the program in, the switch that starts it at login. The tray
// is a StatusNotifierWatcher of the test's own on a private session bus, and the window runs
// on an X server of the test's own (Qt's offscreen platform has no tray).

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDisplayPatience = 20s;

// Xvfb in `netns`, on a display number it picks itself (other tests may run beside this one).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
class VirtualDisplay {
 public:
  VirtualDisplay(Netns& netns, const fs::path& folder) : _netns(netns) {
    const auto numberFile = folder / "display";
    _pid = _netns.spawn({"sh", "-c",
                         "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>" +
                             shellQuote(numberFile.string())});
    EXPECT_TRUE(eventually([&] { return readFile(numberFile).find('\n') != std::string::npos; },
                           kDisplayPatience))
        << "Xvfb did not start";
    const auto number = readFile(numberFile);
    _display = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    ::kill(_pid, SIGTERM);
    _netns.wait(_pid, std::chrono::milliseconds(2000));
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // For the app's launcher: the X11 platform on this display.
  std::string launcher() const { return "QT_QPA_PLATFORM=xcb DISPLAY=" + _display; }

 private:
  Netns& _netns;
  pid_t _pid = -1;
  std::string _display;
};
SKIFFLINE_GCC12_STRING_WARNINGS_ON

bool windowVisible(const json::object& dump) {
  return dump.at("window").as_object().at("visible").as_bool();
}

double deviceAreaHeight(const json::object& dump) {
  return dump.at("deviceArea").as_object().at("height").to_number<double>();
}

bool shownText(const json::object& dump, std::string_view name) {
  return dump.at(name).as_object().at("visible").as_bool();
}

void registerDevice(const Netns& peer, const std::string& from, const std::string& to,
                    const std::string& alias, const std::string& type) {
  const auto body = R"({"alias":")" + alias + R"(","fingerprint":")" + alias +
                    R"(","deviceType":")" + type + R"("})";
  const auto result = curlFrom(peer, "--interface " + from + " -X POST -d " + shellQuote(body) +
                                         " " + serverUrl(to, "/api/skiffline/v2/register"));
  ASSERT_EQ(statusOf(result), 200u) << result.output;
}

std::string screenshot(AppUnderTest& app, const std::string& name) {
  const auto path = artefactPath(name);
  EXPECT_TRUE(app.command("screenshot " + path.string()).as_object().at("ok").as_bool());
  return path.string();
}

// The id of the tray menu's entry labelled `label`, read from the layout dbus-send prints.
std::string menuEntry(const std::string& layout, const std::string& label) {
  std::smatch found;
  const std::regex entry("int32 (\\d+)\\s+array \\[\\s+(?:dict entry\\([^)]*\\)\\s+)*?"
                         "dict entry\\(\\s+string \"label\"\\s+variant\\s+string \"" +
                         label + "\"");
  return std::regex_search(layout, found, entry) ? found[1].str() : std::string();
}

class AppDesktop : public App {
 protected:
  TemporaryFolder home;
  TemporaryFolder run;
};

TEST_F(AppDesktop, TheListTakesTheHeightItNeedsAndShowsEachKindOfDeviceAndWhereToDrop) {
  NetnsPair network;
  AppUnderTest app(network.a(), home.path());
  waitForServer(network.b(), network.addressA());

  // Nothing heard yet: one line that says what is going on, not half the window.
  const auto empty = app.dump();
  EXPECT_EQ(text(empty, "searching"), "Looking for devices on your network\u2026");
  EXPECT_TRUE(spinnerShown(empty));
  EXPECT_LT(deviceAreaHeight(empty), 60);
  EXPECT_FALSE(shownText(empty, "dropHint"));
  screenshot(app, "desktop-empty.png");

  // A second address on the peer's side, so two devices are heard.
  const auto second = network.addressB().substr(0, network.addressB().rfind('.')) + ".200";
  ASSERT_EQ(runIn(network.b(), "ip addr add " + second + "/24 dev veth0").exitCode, 0);
  registerDevice(network.b(), network.addressB(), network.addressA(), "Harbor Tablet", "mobile");
  registerDevice(network.b(), second, network.addressA(), "Lighthouse", "server");
  const auto two = app.waitForScreen(
      [](const json::object& dump) { return entries(dump).size() == 2; }, "two devices");
  for (const auto& [row, icon] : {std::pair{0, "device-mobile.png"}, {1, "device-server.png"}}) {
    const auto& entry = entries(two).at(static_cast<std::size_t>(row)).as_object();
    EXPECT_TRUE(std::string(entry.at("icon").as_string()).ends_with(icon)) << entry.at("icon");
  }
  EXPECT_FALSE(shownText(two, "searching"));
  EXPECT_TRUE(shownText(two, "dropHint"));
  // Two entries, no transfers: the list fills the window's height below the alias.
  EXPECT_GT(deviceAreaHeight(two), 300);
  screenshot(app, "desktop-two-devices.png");

  // Files dragged over an entry light it up; gone when the drag leaves.
  const auto drag = app.command("drag-over 1 /etc/hostname").as_object();
  ASSERT_TRUE(drag.at("ok").as_bool()) << drag;
  const auto& during = drag.at("during").as_object();
  EXPECT_TRUE(entries(during).at(1).as_object().at("highlighted").as_bool());
  EXPECT_FALSE(entries(during).at(0).as_object().at("highlighted").as_bool());
  EXPECT_EQ(text(entries(during).at(1).as_object(), "ip"), "Drop to send to this device");
  EXPECT_FALSE(entries(app.dump()).at(1).as_object().at("highlighted").as_bool());

  // Down to the smallest size the window allows, nothing overlaps: the column still fits.
  const auto before = app.dump();
  const auto& window = before.at("window").as_object();
  const auto minWidth = window.at("minimumWidth").to_number<int>();
  const auto minHeight = window.at("minimumHeight").to_number<int>();
  EXPECT_GE(minWidth, 320);
  app.command("resize " + std::to_string(minWidth) + " " + std::to_string(minHeight));
  const auto small = app.waitForScreen(
      [&](const json::object& dump) {
        return dump.at("window").as_object().at("width").to_number<int>() == minWidth;
      },
      "the smallest window");
  EXPECT_EQ(small.at("column").as_object().at("width").to_number<int>(), minWidth);
  screenshot(app, "desktop-smallest.png");
}

// At scale 2 (a HiDPI screen) the window is drawn with twice the pixels, not blown up.
TEST_F(AppDesktop, StartAtLoginWritesAndRemovesTheAutostartEntryAtScaleTwo) {
  Netns netns("app");
  AppUnderTest app(netns, home.path(), std::nullopt, "QT_SCALE_FACTOR=2");
  const auto shown = app.dump();
  const auto& window = shown.at("window").as_object();
  const auto picture = app.command("screenshot " + artefactPath("desktop-hidpi.png").string());
  EXPECT_EQ(picture.at("width").to_number<int>(), 2 * window.at("width").to_number<int>());
  const auto entry = home.path() / ".config" / "autostart" / "skiffline.desktop";

  EXPECT_FALSE(app.dump().at("startAtLogin").as_object().at("checked").as_bool());
  ASSERT_TRUE(app.command("click-start-at-login").as_object().at("ok").as_bool());
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, AppUnderTest::kPatience));
  const auto written = readFile(entry);
  EXPECT_NE(written.find("[Desktop Entry]\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nType=Application\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nExec=skiffline --hidden\n"), std::string::npos) << written;
  EXPECT_TRUE(app.dump().at("startAtLogin").as_object().at("checked").as_bool());

  ASSERT_TRUE(app.command("click-start-at-login").as_object().at("ok").as_bool());
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, AppUnderTest::kPatience));
  EXPECT_FALSE(app.dump().at("startAtLogin").as_object().at("checked").as_bool());

  // Where the entry cannot be written, the switch stays off and says why.
  fs::remove_all(entry.parent_path());
  std::ofstream(entry.parent_path()) << "not a folder";
  ASSERT_TRUE(app.command("click-start-at-login").as_object().at("ok").as_bool());
  const auto refused = app.waitForScreen(
      [](const json::object& dump) {
        return !text(dump.at("startAtLogin").as_object(), "error").empty();
      },
      "the reason the entry could not be written");
  EXPECT_FALSE(refused.at("startAtLogin").as_object().at("checked").as_bool());
  EXPECT_NE(text(refused.at("startAtLogin").as_object(), "error").find("autostart"),
            std::string::npos);
}

// Closing the window leaves the program in the tray, still receiving; "Show" brings the
// window back; "Quit" ends the run as a stop does.
TEST_F(AppDesktop, WithATrayClosingKeepsReceivingAndQuitFromTheTrayStops) {
  Netns netns("app");
  NotificationBus bus(netns, run.path(), /*tray=*/true);
  VirtualDisplay display(netns, run.path());
  AppUnderTest app(netns, home.path(), std::nullopt, bus.launcher() + " " + display.launcher());
  waitForServer(netns, "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return !bus.trayItems().empty(); }, AppUnderTest::kPatience))
      << app.output();
  const auto item = bus.trayItems().substr(0, bus.trayItems().find('\n'));

  const auto menuPath = bus.send("--dest=" + item +
                                 " /StatusNotifierItem org.freedesktop.DBus.Properties.Get"
                                 " string:org.kde.StatusNotifierItem string:Menu");
  std::smatch path;
  ASSERT_TRUE(std::regex_search(menuPath.output, path, std::regex("object path \"([^\"]+)\"")))
      << menuPath.output;
  const auto layout = bus.send("--dest=" + item + " " + path[1].str() +
                               " com.canonical.dbusmenu.GetLayout int32:0 int32:-1"
                               " array:string:label")
                          .output;
  const auto alias = text(app.dump(), "alias");
  EXPECT_NE(menuEntry(layout, "Show"), "") << layout;
  EXPECT_NE(menuEntry(layout, alias), "") << layout;
  const auto quit = menuEntry(layout, "Quit");
  ASSERT_NE(quit, "") << layout;

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(app.command("close").as_object().at("ok").as_bool());
    app.waitForScreen([](const json::object& dump) { return !windowVisible(dump); },
                      "the window gone into the tray");
    // Still serving.
    EXPECT_EQ(statusOf(curlFrom(netns, serverUrl("127.0.0.1", "/api/skiffline/v2/info"))), 200u);
    const auto show = bus.send("--dest=" + item + " " + path[1].str() +
                               " com.canonical.dbusmenu.Event int32:" + menuEntry(layout, "Show") +
                               " string:clicked variant:int32:0 uint32:0");
    ASSERT_EQ(show.exitCode, 0) << show.output;
    app.waitForScreen(windowVisible, "the window back after Show");
  }
  // Said once, not at every close.
  EXPECT_TRUE(eventually([&] { return !bus.heard().empty(); }, AppUnderTest::kPatience));
  EXPECT_EQ(bus.heard(),
            "Skiffline is still receiving files. Quit it from its icon in the tray.\n");

  const auto quitting = bus.send("--dest=" + item + " " + path[1].str() +
                                 " com.canonical.dbusmenu.Event int32:" + quit +
                                 " string:clicked variant:int32:0 uint32:0");
  // The program may end before its reply to the click leaves, so the caller can hear "no
  // reply": what counts is that it ends, cleanly.
  EXPECT_TRUE(quitting.exitCode == 0 ||
              quitting.output.find("NoReply") != std::string::npos)
      << quitting.output;
  EXPECT_EQ(app.waitForExit(), 0) << app.output();
  EXPECT_NE(app.output().find("Server stopped."), std::string::npos) << app.output();
}

// Started at login: only the tray icon, until "Show"; with no tray to come back from, the
// window opens all the same.
TEST_F(AppDesktop, StartedHiddenShowsOnlyTheTrayIconWhereThereIsOne) {
  Netns netns("app");
  {
    NotificationBus bus(netns, run.path(), /*tray=*/true);
    VirtualDisplay display(netns, run.path());
    AppUnderTest app(netns, home.path(), std::nullopt, bus.launcher() + " " + display.launcher(),
                     "--hidden");
    ASSERT_TRUE(eventually([&] { return !bus.trayItems().empty(); }, AppUnderTest::kPatience));
    EXPECT_FALSE(windowVisible(app.dump()));
    const auto item = bus.trayItems().substr(0, bus.trayItems().find('\n'));
    // A click on the icon itself shows the window, as "Show" does.
    ASSERT_EQ(bus.send("--dest=" + item +
                       " /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:0 int32:0")
                  .exitCode,
              0);
    app.waitForScreen(windowVisible, "the window after a click on the tray icon");
  }
  AppUnderTest app(netns, home.path(), std::nullopt, {}, "--hidden");
  EXPECT_TRUE(windowVisible(app.dump()));
  // And without a tray, closing ends the program as it always has.
  ASSERT_TRUE(app.command("close").as_object().at("ok").as_bool());
  EXPECT_EQ(app.waitForExit(), 0) << app.output();
}

// The accessibility bus of a desktop session, on `bus`: the launcher starts its own
// dbus-daemon and the registry that screen readers ask.
class AccessibilityBus {
 public:
  AccessibilityBus(Netns& netns, const NotificationBus& bus) : _netns(netns), _bus(bus) {
    _launcher = _netns.spawn({"env", "DBUS_SESSION_BUS_ADDRESS=" + _bus.address(),
                              "/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    EXPECT_TRUE(eventually(
        [&] {
          return _bus.send("--dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress")
                     .output.find("string \"unix:") != std::string::npos;
        },
        AppUnderTest::kPatience))
        << "no accessibility bus";
  }
  ~AccessibilityBus() {
    ::kill(_launcher, SIGTERM);
    _netns.wait(_launcher, std::chrono::milliseconds(2000));
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // For the app's launcher: Qt's bridge on, whether or not a screen reader asked for it.
  static std::string launcher() { return "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"; }

  // Runs the AT-SPI walker (tests/app/atspi_walk.py) on the app with `arguments`.
  CommandResult walker(const std::string& arguments) const {
    return runIn(_netns, "DBUS_SESSION_BUS_ADDRESS=" + shellQuote(_bus.address()) +
                             " /usr/bin/python3 " + shellQuote(SKIFFLINE_ATSPI_WALKER) + " skiffline " +
                             arguments);
  }

 private:
  Netns& _netns;
  const NotificationBus& _bus;
  pid_t _launcher = -1;
};

// What a screen reader finds in the window, and buttons pressed by their names.
TEST_F(AppDesktop, AScreenReaderFindsEveryControlByWhatItDoesAndPressesIt) {
  NetnsPair network;
  NotificationBus bus(network.a(), run.path());
  AccessibilityBus accessibility(network.a(), bus);
  // Qt's accessibility bridge comes with its X11 platform, not with the offscreen one.
  VirtualDisplay display(network.a(), run.path());
  AppUnderTest app(network.a(), home.path(), std::nullopt,
                   bus.launcher() + " " + display.launcher() + " " + AccessibilityBus::launcher());
  waitForServer(network.b(), network.addressA());
  registerDevice(network.b(), network.addressB(), network.addressA(), "Harbor Tablet", "mobile");
  app.waitForScreen([](const json::object& dump) { return entries(dump).size() == 1; },
                    "the device");
  // Sharing, with a browser waiting: the card's controls are there to be found too.
  std::ofstream(run.path() / "shared.txt") << "shared";
  ASSERT_TRUE(app.command("share " + (run.path() / "shared.txt").string())
                  .as_object().at("ok").as_bool());
  auto browser = std::async(std::launch::async, [&] {
    return curlFrom(network.b(), "-X POST " + serverUrl(network.addressA(),
                                                         "/api/skiffline/v2/prepare-download"));
  });
  app.waitForScreen(
      [](const json::object& dump) {
        return !dump.at("share").as_object().at("waiting").as_array().empty();
      },
      "a browser waiting on the share card");

  const auto tree = accessibility.walker("tree");
  ASSERT_EQ(tree.exitCode, 0) << tree.output;
  std::cout << "the window through AT-SPI:\n" << tree.output << std::endl;
  const auto alias = text(app.dump(), "alias");
  for (const auto& node : std::vector<std::string>{
           "[push button] 'Refresh'",
           "[label] 'This device: " + alias + "'",
           "[list] 'Nearby devices'",
           "[list item] 'Harbor Tablet, " + network.addressB() + ", mobile'",
           "] 'Send Files to Harbor Tablet'",
           "] 'Visit Device Harbor Tablet'",
           "[check box] 'Start at login'",
           "[push button] 'Share Files'",
           "[push button] 'Stop Sharing'",
           "[push button] 'Accept " + network.addressB() + "'",
           "[push button] 'Decline " + network.addressB() + "'",
           "'QR code of https://" + network.addressA() + ":53317/'",
       }) {
    EXPECT_NE(tree.output.find(node), std::string::npos) << node << " missing from\n"
                                                         << tree.output;
  }

  // Stopped, so that the waiting browser hears its answer now.
  ASSERT_TRUE(app.command("click-stop-sharing").as_object().at("ok").as_bool());
  EXPECT_EQ(statusOf(browser.get()), 403u);

  const auto visit = accessibility.walker("press 'Visit Device Harbor Tablet'");
  ASSERT_EQ(visit.exitCode, 0) << visit.output;
  EXPECT_TRUE(eventually(
      [&] { return app.openedUrls() == "https://" + network.addressB() + ":1180/desktop/\n"; },
      AppUnderTest::kPatience))
      << app.openedUrls();
  const auto refresh = accessibility.walker("press Refresh");
  ASSERT_EQ(refresh.exitCode, 0) << refresh.output;
  app.waitForScreen([](const json::object& dump) { return entries(dump).empty(); },
                    "the list emptied by Refresh");
}

// One copy per user: starting the window again while it sits in the tray brings it forward,
// and the second start ends with 0, with no server and no window of its own.
TEST_F(AppDesktop, ASecondStartBringsTheFirstForwardFromTheTrayAndEnds) {
  Netns netns("app");
  NotificationBus bus(netns, run.path(), /*tray=*/true);
  VirtualDisplay display(netns, run.path());
  AppUnderTest app(netns, home.path(), std::nullopt, bus.launcher() + " " + display.launcher());
  waitForServer(netns, "127.0.0.1");
  ASSERT_TRUE(eventually([&] { return !bus.trayItems().empty(); }, AppUnderTest::kPatience))
      << app.output();
  const auto alias = text(app.dump(), "alias");
  ASSERT_TRUE(app.command("close").as_object().at("ok").as_bool());
  app.waitForScreen([](const json::object& dump) { return !windowVisible(dump); },
                    "the window gone into the tray");

  const auto [status, output] = app.startAgain();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("Server started"), std::string::npos) << output;
  app.waitForScreen(windowVisible, "the first window brought forward");
  // The one server is the first copy's, and one tray icon is all the desktop has.
  const auto info = curlFrom(netns, serverUrl("127.0.0.1", "/api/skiffline/v2/info"));
  ASSERT_EQ(statusOf(info), 200u) << info.output;
  EXPECT_EQ(bodyOf(info).as_object().at("alias").as_string(), alias);
  const auto trayItems = bus.trayItems();
  EXPECT_EQ(std::count(trayItems.begin(), trayItems.end(), '\n'), 1) << trayItems;

  // Started hidden (at login) while it runs, it only ends: the window stays as it is.
  ASSERT_TRUE(app.command("close").as_object().at("ok").as_bool());
  app.waitForScreen([](const json::object& dump) { return !windowVisible(dump); },
                    "the window gone into the tray again");
  EXPECT_EQ(app.startAgain("--hidden").first, 0);
  EXPECT_FALSE(windowVisible(app.dump()));
}

}  // namespace
}  // namespace skiffline::test
