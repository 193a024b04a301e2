// The real application, started off screen in network namespaces of its own and driven
// through its probe; peers are played by curl, openssl and bash from a second namespace.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;

// Each test builds its own namespaces and home folder, starts the app in them, then sends probe
// commands and waits on the dumped screen, since the app reacts in its own time. Small helpers
// play a peer, by registering with curl or sending a multicast datagram, and judge a dump, either
// for one exact device or for one among others. Locals are declared in the order network, folders,
// app, so that the app is destroyed first.
constexpr const char* kAnnouncement = R"({"alias":"peer","fingerprint":"abc","announcement":true})";

// An ASSERT in a helper ends only the helper: on a bad status the failure is recorded and the
// calling test runs on to its next wait.
void registerPeer(const Netns& peer, const std::string& ip) {
  const auto result = curlFrom(peer, "-X POST -H 'content-type: application/json' -d " +
                                         shellQuote(R"({"alias":"peer","fingerprint":"abc"})") +
                                         " " + serverUrl(ip, "/api/skiffline/v2/register"));
  ASSERT_EQ(statusOf(result), 200u) << result.output;
}

// Quotes twice: the inner pair keeps the JSON one word for bash, the outer one keeps the whole
// script one argument of bash -c. With %s, printf does not read the JSON as a format and adds no
// newline. Exit code 0 says only that the datagram was sent, not that the app heard it.
void announceToGroup(const Netns& peer) {
  // bash, not sh: /dev/udp is bash's own.
  const auto result =
      runIn(peer, "bash -c " + shellQuote("printf %s " + shellQuote(kAnnouncement) +
                                          " > /dev/udp/224.0.0.167/" + std::to_string(kAppPort)));
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// The size is tested first, so list[0] is read only when it exists. The JSON that the peer sends
// carries no address, so a matching ip must come from the connection or datagram itself.
bool listsExactly(const json::object& dump, const std::string& alias, const std::string& ip) {
  const auto& list = entries(dump);
  return list.size() == 1 && !spinnerShown(dump) && text(list[0].as_object(), "alias") == alias &&
         text(list[0].as_object(), "ip") == ip;
}

// Other devices may be listed too, and the spinner is ignored. The two iterators come from
// separate calls of entries, which match only while it returns the dump's own array by reference.
bool listsDevice(const json::object& dump, const std::string& alias, const std::string& ip) {
  return std::any_of(entries(dump).begin(), entries(dump).end(), [&](const json::value& entry) {
    return text(entry.as_object(), "alias") == alias && text(entry.as_object(), "ip") == ip;
  });
}

bool showsEmptyList(const json::object& dump) {
  return entries(dump).empty() && spinnerShown(dump);
}

TEST_F(App, ShowsAliasRefreshAndSpinnerBeforeAnyDeviceIsHeard) {
  Netns netns("app");
  TemporaryFolder home;
  AppUnderTest app(netns, home.path());

  const auto dump = app.dump();
  const auto& alias = dump.at("alias").as_object();
  EXPECT_TRUE(std::regex_match(std::string(alias.at("text").as_string()),
                               std::regex("^TAMBLIX-[A-Za-z0-9]{6}$")))
      << alias.at("text");
  EXPECT_TRUE(alias.at("bold").as_bool());
  EXPECT_TRUE(alias.at("visible").as_bool());
  EXPECT_TRUE(dump.at("refresh").as_object().at("visible").as_bool());
  EXPECT_EQ(text(dump, "refresh"), "Refresh");
  EXPECT_TRUE(spinnerShown(dump));
  EXPECT_TRUE(entries(dump).empty());
  EXPECT_FALSE(dump.at("list").as_object().at("visible").as_bool());
  EXPECT_EQ(dump.at("title").as_string(), "");
  EXPECT_EQ(dump.at("column").as_object().at("width").to_number<int>(), 800);
}

TEST_F(App, ListsARegisteredPeerUntilRefreshAndAgainAfterItsNextAnnouncement) {
  NetnsPair network;
  TemporaryFolder home;
  AppUnderTest app(network.a(), home.path());
  const auto& peerIp = network.addressB();
  waitForServer(network.b(), network.addressA());

  registerPeer(network.b(), network.addressA());
  const auto listed = app.waitForScreen(
      [&](const json::object& dump) { return listsExactly(dump, "peer", peerIp); },
      "the registered peer");
  const auto& entry = entries(listed).at(0).as_object();
  EXPECT_TRUE(entry.at("link").as_object().at("underline").as_bool());
  EXPECT_EQ(text(entry, "link"), "Visit Device");
  EXPECT_TRUE(std::string(entry.at("icon").as_string()).ends_with(".png"));
  // The alias is a peer's own text, so it must not be read as markup.
  EXPECT_TRUE(entry.at("alias").as_object().at("plainText").as_bool());

  const auto screenshot = artefactPath("device-list-with-one-device.png");
  ASSERT_TRUE(app.command("screenshot " + screenshot.string()).as_object().at("ok").as_bool());
  std::cout << "screenshot of the device list: " << screenshot.string() << std::endl;

  ASSERT_TRUE(app.command("click-visit 0").as_object().at("ok").as_bool());
  // The newline ends the one recorded line, and full equality means that exactly one address was
  // opened.
  const std::string expectedUrl = "https://" + peerIp + ":1180/desktop/\n";
  EXPECT_TRUE(eventually([&] { return app.openedUrls() == expectedUrl; }, AppUnderTest::kPatience))
      << app.openedUrls();

  // The screen shows the one controller the core made, before and after it is laid out again.
  const auto controller = listed.at("controller");
  // The answer is not checked here; the wait below fails if the width never becomes 480.
  app.command("resize 480 360");
  const auto resized = app.waitForScreen(
      [](const json::object& dump) {
        return dump.at("window").as_object().at("width").to_number<int>() == 480;
      },
      "the resized window");
  EXPECT_TRUE(listsExactly(resized, "peer", peerIp));
  EXPECT_EQ(resized.at("controller"), controller);
  EXPECT_EQ(resized.at("column").as_object().at("width").to_number<int>(), 480);

  // The peer registers only once and runs no app that could answer, so an entry that returns after
  // this must come from the announcement below.
  ASSERT_TRUE(app.command("click-refresh").as_object().at("ok").as_bool());
  app.waitForScreen(showsEmptyList, "the spinner after Refresh");

  announceToGroup(network.b());
  app.waitForScreen([&](const json::object& dump) { return listsExactly(dump, "peer", peerIp); },
                    "the peer again after its announcement");

  // Qt makes the file dialog from QML modules of its own (and the folder list it shows from
  // one more), loaded only now: they must be there too.
  ASSERT_TRUE(app.command("click-send 0").as_object().at("ok").as_bool());
  app.waitForScreen(
      [](const json::object& dump) {
        return dump.at("sendDialog").as_object().at("visible").as_bool();
      },
      "the Send Files dialog");
  const auto dialog = artefactPath("send-files-dialog.png");
  ASSERT_TRUE(app.command("screenshot " + dialog.string()).as_object().at("ok").as_bool());
  // QML errors and warnings name their source as a URL with a line, such as qrc:/Main.qml:12, so
  // neither piece may occur in the output so far.
  EXPECT_EQ(app.output().find("qrc:/"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find(".qml:"), std::string::npos) << app.output();
}

// The same stop as on SIGTERM (tests/cli/window_stop_test.cpp): the server closes, and the
// process ends with 0 once the core has stopped.
TEST_F(App, ClosingTheWindowStopsTheCoreAndEndsWithZero) {
  Netns netns("app");
  TemporaryFolder home;
  AppUnderTest app(netns, home.path());
  // Without this wait the window could close before the server is up, with no server stop to
  // report.
  waitForServer(netns, "127.0.0.1");

  ASSERT_TRUE(app.command("close").as_object().at("ok").as_bool());
  EXPECT_EQ(app.waitForExit(), 0) << app.output();
  EXPECT_NE(app.output().find("Server stopped."), std::string::npos) << app.output();
  // The search is case-sensitive, so the capital S keeps "Server stopped." from satisfying this
  // check as well.
  EXPECT_NE(app.output().find("Stopped."), std::string::npos) << app.output();
}

// Holds TCP port 53317 in a namespace, as another program would.
class PortHolder {
 public:
  explicit PortHolder(const Netns& netns) {
    // A socket belongs to the network namespace it was created in, so it goes on holding the port
    // there after run returns.
    netns.run([this] {
      // SOCK_CLOEXEC keeps programs started later, the app among them, from inheriting the
      // descriptor.
      _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kAppPort);
      // The port is taken on every local IPv4 address, not just one.
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(_fd, 1) != 0) {
        throw std::runtime_error("cannot hold the port");
      }
    });
  }
  ~PortHolder() {
    if (_fd >= 0) ::close(_fd);
  }
  // A copy would close the same descriptor twice.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int _fd = -1;
};

TEST_F(App, KeepsItsWindowWithAliasAndSpinnerWhenTheServerPortIsTaken) {
  Netns netns("app");
  PortHolder holder(netns);
  TemporaryFolder home;
  AppUnderTest app(netns, home.path());

  // The report is awaited first: a dump taken earlier could show the window before the server had
  // failed.
  EXPECT_TRUE(eventually([&] { return app.output().find("in use") != std::string::npos; },
                         AppUnderTest::kPatience))
      << "the failed start was not reported; output:\n"
      << app.output();
  const auto dump = app.dump();
  EXPECT_TRUE(std::regex_match(text(dump, "alias"), std::regex("^TAMBLIX-[A-Za-z0-9]{6}$")));
  EXPECT_TRUE(spinnerShown(dump));
  EXPECT_EQ(text(dump, "refresh"), "Refresh");
}

TEST_F(App, StartsWithAWarningWhenAPlatformIntegrationCannotBeRegistered) {
  Netns netns("app");
  TemporaryFolder home;
  // A folder cannot be appended to, so the URL integration fails to register.
  AppUnderTest app(netns, home.path(), home.path());

  const auto dump = app.dump();
  EXPECT_TRUE(std::regex_match(text(dump, "alias"), std::regex("^TAMBLIX-[A-Za-z0-9]{6}$")));
  EXPECT_TRUE(spinnerShown(dump));
  // One line that names the integration and its error, and warns.
  EXPECT_TRUE(std::regex_search(app.output(),
                                std::regex("open URL integration \\(cannot append to [^\n]*\\); "
                                           "the application may not work as expected")))
      << app.output();
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST_F(App, InfoNamesTheAliasAndTheFingerprintOfTheCertificateItPresents) {
  NetnsPair network;
  TemporaryFolder home;
  AppUnderTest app(network.a(), home.path());
  const auto& appIp = network.addressA();
  waitForServer(network.b(), appIp);

  const auto info = curlFrom(network.b(), serverUrl(appIp, "/api/skiffline/v2/info"));
  ASSERT_EQ(statusOf(info), 200u) << info.output;
  const auto body = bodyOf(info).as_object();
  EXPECT_EQ(body.at("alias").as_string(), text(app.dump(), "alias"));

  // Empty input lets s_client end after the handshake. The exit code is that of sha256sum alone,
  // so a failed connection shows up not there but as a different hash below.
  const auto certificate =
      runIn(network.b(), "openssl s_client -connect " + appIp + ":" + std::to_string(kAppPort) +
                             " </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum");
  ASSERT_EQ(certificate.exitCode, 0) << certificate.output;
  // A SHA-256 hash is 64 hexadecimal digits; sha256sum prints them in lower case and adds a file
  // name, which substr drops.
  EXPECT_EQ(body.at("fingerprint").as_string(), upper(certificate.output.substr(0, 64)));
}

TEST_F(App, TwoInstancesListEachOther) {
  NetnsPair network;
  TemporaryFolder homeA;
  TemporaryFolder homeB;
  AppUnderTest appA(network.a(), homeA.path());
  AppUnderTest appB(network.b(), homeB.path());
  const auto aliasA = text(appA.dump(), "alias");
  const auto aliasB = text(appB.dump(), "alias");

  // Nothing registers by hand here: the instances must find each other by themselves. Both
  // directions are checked, as one could work without the other.
  appA.waitForScreen(
      [&](const json::object& dump) { return listsDevice(dump, aliasB, network.addressB()); },
      "the other instance");
  appB.waitForScreen(
      [&](const json::object& dump) { return listsDevice(dump, aliasA, network.addressA()); },
      "the other instance");
}

}  // namespace
}  // namespace skiffline::test
