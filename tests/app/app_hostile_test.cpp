// The whole app against hostile peers: where a sender's files may land, and idle connections
// at the common descriptor limit. Peers are played by curl and plain sockets from a second
// namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"

namespace skiffline::test {
namespace {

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

  const auto query = prepareOneFile(network.b(), appIp, ".bashrc", 5);
  ASSERT_FALSE(query.empty());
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
        server.sin_port = htons(kAppPort);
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
  const auto query = prepareOneFile(network.b(), appIp, "a.txt", 5);
  ASSERT_FALSE(query.empty()) << app.output();
  const auto uploaded =
      curlFrom(network.b(), "--data-binary hello " +
                                shellQuote(serverUrl(appIp, "/api/skiffline/v2/upload" + query)));
  EXPECT_EQ(statusOf(uploaded), 200u) << uploaded.output << "\n" << app.output();
  EXPECT_EQ(readFile(home.path() / "Downloads" / "a.txt"), "hello");
}

INSTANTIATE_TEST_SUITE_P(Limits, AppDescriptors,
                         ::testing::Values(DescriptorCase{"SoftLimit1024", "1024:"},
                                           DescriptorCase{"HardLimit1024", "1024:1024"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline::test
