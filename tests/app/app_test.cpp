// The real application, started off screen in network namespaces of its own and driven
// through its probe; peers are played by curl, openssl and bash from a second namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

constexpr int kPort = 53317;
constexpr const char* kAnnouncement = R"({"alias":"peer","fingerprint":"abc","announcement":true})";

std::string serverUrl(const std::string& ip, const std::string& path) {
  return "https://" + ip + ":" + std::to_string(kPort) + path;
}

// curl from `peer`: prints the body, then the status on a last line of its own.
CommandResult curlFrom(const Netns& peer, const std::string& arguments) {
  return runIn(peer, "curl -sk --max-time 20 -w '\\n%{http_code}' " + arguments);
}

unsigned statusOf(const CommandResult& result) {
  const auto lastLine = result.output.rfind('\n');
  return static_cast<unsigned>(std::atoi(result.output.c_str() + lastLine + 1));
}

json::value bodyOf(const CommandResult& result) {
  return json::parse(result.output.substr(0, result.output.rfind('\n')));
}

// The app's server comes up on the core thread while the window opens.
void waitForServer(const Netns& peer, const std::string& ip) {
  const bool up = eventually(
      [&] { return statusOf(curlFrom(peer, serverUrl(ip, "/api/skiffline/v2/info"))) == 200; },
      AppUnderTest::kPatience);
  ASSERT_TRUE(up) << "no HTTPS server on " << ip;
}

void registerPeer(const Netns& peer, const std::string& ip) {
  const auto result = curlFrom(peer, "-X POST -H 'content-type: application/json' -d " +
                                         shellQuote(R"({"alias":"peer","fingerprint":"abc"})") +
                                         " " + serverUrl(ip, "/api/skiffline/v2/register"));
  ASSERT_EQ(statusOf(result), 200u) << result.output;
}

void announceToGroup(const Netns& peer) {
  // bash, not sh: /dev/udp is bash's own.
  const auto result =
      runIn(peer, "bash -c " + shellQuote("printf %s " + shellQuote(kAnnouncement) +
                                          " > /dev/udp/224.0.0.167/" + std::to_string(kPort)));
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

bool listsExactly(const json::object& dump, const std::string& alias, const std::string& ip) {
  const auto& list = entries(dump);
  return list.size() == 1 && !spinnerShown(dump) && text(list[0].as_object(), "alias") == alias &&
         text(list[0].as_object(), "ip") == ip;
}

bool listsDevice(const json::object& dump, const std::string& alias, const std::string& ip) {
  return std::any_of(entries(dump).begin(), entries(dump).end(), [&](const json::value& entry) {
    return text(entry.as_object(), "alias") == alias && text(entry.as_object(), "ip") == ip;
  });
}

bool showsEmptyList(const json::object& dump) {
  return entries(dump).empty() && spinnerShown(dump);
}

std::filesystem::path artefactPath(const std::string& name) {
  const auto folder = std::filesystem::path(SKIFFLINE_BINARY_DIR) / "test-artefacts";
  std::filesystem::create_directories(folder);
  return folder / name;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class App : public ::testing::Test {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }
};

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
  EXPECT_TRUE(entry.at("icon").as_bool());
  EXPECT_TRUE(entry.at("alias").as_object().at("plainText").as_bool());

  const auto screenshot = artefactPath("device-list-with-one-device.png");
  ASSERT_TRUE(app.command("screenshot " + screenshot.string()).as_object().at("ok").as_bool());
  std::cout << "screenshot of the device list: " << screenshot.string() << std::endl;

  ASSERT_TRUE(app.command("click-visit 0").as_object().at("ok").as_bool());
  const std::string expectedUrl = "https://" + peerIp + ":1180/desktop/\n";
  EXPECT_TRUE(eventually([&] { return app.openedUrls() == expectedUrl; }, AppUnderTest::kPatience))
      << app.openedUrls();

  const auto controller = listed.at("controller");
  EXPECT_EQ(controller.at("registered"), controller.at("shown"));
  app.command("resize 480 360");
  const auto resized = app.waitForScreen(
      [](const json::object& dump) {
        return dump.at("window").as_object().at("width").to_number<int>() == 480;
      },
      "the resized window");
  EXPECT_TRUE(listsExactly(resized, "peer", peerIp));
  EXPECT_EQ(resized.at("controller"), controller);
  EXPECT_EQ(resized.at("column").as_object().at("width").to_number<int>(), 480);

  ASSERT_TRUE(app.command("click-refresh").as_object().at("ok").as_bool());
  app.waitForScreen(showsEmptyList, "the spinner after Refresh");

  announceToGroup(network.b());
  app.waitForScreen([&](const json::object& dump) { return listsExactly(dump, "peer", peerIp); },
                    "the peer again after its announcement");
}

// Holds TCP port 53317 in a namespace, as another program would.
class PortHolder {
 public:
  explicit PortHolder(const Netns& netns) {
    netns.run([this] {
      _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kPort);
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

// What HOME holds where the Downloads folder would be.
enum class DownloadsIs { aFolder, missing, aFile };

struct DestinationCase {
  const char* name;
  DownloadsIs downloads;
  unsigned status;             // of the upload
  const char* expectedFolder;  // relative to HOME; none when nothing may be saved
};

void PrintTo(const DestinationCase& destination, std::ostream* out) {
  *out << destination.name;
}

class AppDestination : public App, public ::testing::WithParamInterface<DestinationCase> {};

// A sender names files that would run from the home folder; they land in Downloads (made
// when missing) or nowhere, never in the home folder itself.
TEST_P(AppDestination, SavesReceivedFilesInDownloadsAndNeverInTheHomeFolder) {
  NetnsPair network;
  TemporaryFolder home;
  if (GetParam().downloads == DownloadsIs::aFolder)
    std::filesystem::create_directory(home.path() / "Downloads");
  if (GetParam().downloads == DownloadsIs::aFile) std::ofstream(home.path() / "Downloads") << "x";
  AppUnderTest app(network.a(), home.path());
  const auto& appIp = network.addressA();
  waitForServer(network.b(), appIp);

  const std::string prepare = R"({"info":{"alias":"peer","version":"2.0","deviceModel":"curl",)"
                              R"("deviceType":"desktop","fingerprint":"abc","port":53317,)"
                              R"("protocol":"https","download":false},"files":{"f1":{"id":"f1",)"
                              R"("fileName":".bashrc","size":5,"fileType":"text/plain"}}})";
  const auto prepared = curlFrom(
      network.b(), "-X POST -H 'content-type: application/json' -d " + shellQuote(prepare) + " " +
                       serverUrl(appIp, "/api/skiffline/v2/prepare-upload"));
  ASSERT_EQ(statusOf(prepared), 200u) << prepared.output;
  const auto answer = bodyOf(prepared).as_object();
  const std::string query =
      "?sessionId=" + std::string(answer.at("sessionId").as_string()) +
      "&fileId=f1&token=" + std::string(answer.at("files").at("f1").as_string());
  const auto uploaded =
      curlFrom(network.b(), "-X POST --data-binary hello " +
                                shellQuote(serverUrl(appIp, "/api/skiffline/v2/upload" + query)));
  EXPECT_EQ(statusOf(uploaded), GetParam().status) << uploaded.output;

  EXPECT_FALSE(std::filesystem::exists(home.path() / ".bashrc")) << app.output();
  if (GetParam().expectedFolder != nullptr) {
    const auto expected = home.path() / GetParam().expectedFolder / ".bashrc";
    EXPECT_EQ(readFile(expected), "hello") << expected << "\n" << app.output();
  } else {
    EXPECT_NE(app.output().find("Could not create the folder for received files"),
              std::string::npos)
        << app.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AppDestination,
    ::testing::Values(DestinationCase{"DownloadsExists", DownloadsIs::aFolder, 200, "Downloads"},
                      DestinationCase{"NoDownloads", DownloadsIs::missing, 200, "Downloads"},
                      DestinationCase{"DownloadsCannotBeMade", DownloadsIs::aFile, 500, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Idle TCP connections from many addresses of the attacker's namespace, held open.
class IdleConnections {
 public:
  IdleConnections(const Netns& from, const std::vector<std::string>& sources,
                  const std::string& target, int count) {
    from.run([&] {
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        _fds.push_back(fd);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sources[static_cast<std::size_t>(i) % sources.size()].c_str(),
                    &source.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(kPort);
        ::inet_pton(AF_INET, target.c_str(), &server.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0)
          ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
      }
    });
  }
  ~IdleConnections() {
    for (const int fd : _fds) ::close(fd);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

 private:
  std::vector<int> _fds;
};

struct DescriptorCase {
  const char* name;
  const char* limit;  // for prlimit --nofile
};

void PrintTo(const DescriptorCase& c, std::ostream* out) {
  *out << c.name;
}

class AppDescriptors : public App, public ::testing::WithParamInterface<DescriptorCase> {};

// 1,100 idle connections from twenty addresses against the common soft limit of 1,024
// descriptors: the app raises its limit, or with a hard limit of 1,024 keeps a reserve and
// makes room by closing waiting connections, so a real sender still gets in and its file is
// still written.
TEST_P(AppDescriptors, IdleConnectionsDoNotLockSendersOut) {
  constexpr int kIdle = 1100;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GT(own.rlim_cur, static_cast<rlim_t>(kIdle + 64)) << "the test itself needs descriptors";

  NetnsPair network;
  std::vector<std::string> sources;
  const auto prefix = network.addressB().substr(0, network.addressB().rfind('.') + 1);
  for (int i = 0; i < 20; ++i) {
    sources.push_back(prefix + std::to_string(100 + i));
    const auto added = runCommand("ip -n " + shellQuote(network.b().name()) + " addr add " +
                                  sources.back() + "/24 dev " + std::string(NetnsPair::kInterface));
    ASSERT_EQ(added.exitCode, 0) << added.output;
  }
  TemporaryFolder home;
  std::filesystem::create_directory(home.path() / "Downloads");
  AppUnderTest app(network.a(), home.path(), std::nullopt,
                   std::string("prlimit --nofile=") + GetParam().limit);
  const auto& appIp = network.addressA();
  waitForServer(network.b(), appIp);

  IdleConnections idle(network.b(), sources, appIp, kIdle);
  const auto prepared = curlFrom(
      network.b(), "-X POST -d " +
                       shellQuote(R"({"info":{"alias":"peer","fingerprint":"abc"},"files":{)"
                                  R"("f1":{"id":"f1","fileName":"a.txt","size":5,)"
                                  R"("fileType":"text/plain"}}})") +
                       " " + serverUrl(appIp, "/api/skiffline/v2/prepare-upload"));
  ASSERT_EQ(statusOf(prepared), 200u) << prepared.output << "\n" << app.output();
  const auto answer = bodyOf(prepared).as_object();
  const auto uploaded = curlFrom(
      network.b(),
      "--data-binary hello " +
          shellQuote(serverUrl(appIp, "/api/skiffline/v2/upload?sessionId=" +
                                          std::string(answer.at("sessionId").as_string()) +
                                          "&fileId=f1&token=" +
                                          std::string(answer.at("files").at("f1").as_string()))));
  EXPECT_EQ(statusOf(uploaded), 200u) << uploaded.output << "\n" << app.output();
  EXPECT_EQ(readFile(home.path() / "Downloads" / "a.txt"), "hello");
}

INSTANTIATE_TEST_SUITE_P(Limits, AppDescriptors,
                         ::testing::Values(DescriptorCase{"SoftLimit1024", "1024:"},
                                           DescriptorCase{"HardLimit1024", "1024:1024"}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string upper(std::string text) {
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

  const auto certificate =
      runIn(network.b(), "openssl s_client -connect " + appIp + ":" + std::to_string(kPort) +
                             " </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum");
  ASSERT_EQ(certificate.exitCode, 0) << certificate.output;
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

  appA.waitForScreen(
      [&](const json::object& dump) { return listsDevice(dump, aliasB, network.addressB()); },
      "the other instance");
  appB.waitForScreen(
      [&](const json::object& dump) { return listsDevice(dump, aliasA, network.addressA()); },
      "the other instance");
}

}  // namespace
}  // namespace skiffline::test
