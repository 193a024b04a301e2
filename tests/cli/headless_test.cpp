// `skiffline --headless`, the real program in a network namespace of its own: it serves with
// no Qt loaded, saves where the window would, and a signal ends it cleanly, cutting the
// uploads under way and removing their partial files.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "stalled_upload.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"
#include "util/unique_fd.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kDestinationLine = "received files go into ";

// A TCP socket listening on every address at `port`, as another program holding it would.
UniqueFd listenOn(int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!socket ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen on the port");
  }
  return socket;
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }

  std::unique_ptr<ProgramInNetns> startHeadless(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{"--headless"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<ProgramInNetns>(_netns, SKIFFLINE_ENTRY_POINT, arguments, _home.path());
  }

  Netns _netns{"headless"};
  TemporaryFolder _home;
};

class HeadlessSignals : public Headless, public ::testing::WithParamInterface<int> {};

TEST_P(HeadlessSignals, ServesWithNoQtLoadedAndEndsWithZero) {
  auto program = startHeadless();
  waitForServer(_netns, kLoopback);
  const auto mapped = program->mappedFiles();
  EXPECT_NE(mapped.find("libssl"), std::string::npos) << "not the process we think:\n" << mapped;
  EXPECT_EQ(mapped.find("libQt6"), std::string::npos) << mapped;

  EXPECT_EQ(program->stop(GetParam()), 0) << program->output();
  EXPECT_NE(program->output().find("Stopped."), std::string::npos) << program->output();
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(Headless, SignalCutsAStalledUploadAndRemovesItsPartialFile) {
  const auto destination = _home.path() / "incoming";
  fs::create_directory(destination);
  auto program = startHeadless({"--destination", destination.string()});
  expectSigtermCutsAStalledUpload(_netns, *program, destination);
}

TEST_F(Headless, StartThatFailsEndsWithOne) {
  // Someone else listens on the port already.
  UniqueFd holder;
  _netns.run([&] { holder = listenOn(kAppPort); });
  auto program = startHeadless();
  EXPECT_EQ(program->waitForExit(), 1) << program->output();
}

// Where received files go with no --destination: the same rules as the window's.
struct FolderCase {
  const char* name;
  const char* userDirs;    // the text of ~/.config/user-dirs.dirs; null: no such file
  const char* makeFolder;  // made under HOME before the start; null: none
  const char* expected;    // under HOME
};

class HeadlessFolders : public Headless, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(HeadlessFolders, SavesWhereTheWindowWould) {
  const auto& c = GetParam();
  if (c.userDirs != nullptr) {
    fs::create_directories(_home.path() / ".config");
    std::ofstream(_home.path() / ".config/user-dirs.dirs") << c.userDirs;
  }
  if (c.makeFolder != nullptr) fs::create_directories(_home.path() / c.makeFolder);
  auto program = startHeadless();
  ASSERT_TRUE(
      eventually([&] { return program->output().find(kDestinationLine) != std::string::npos; },
                 kProcessPatience))
      << program->output();
  const auto expected = (_home.path() / c.expected).string();
  EXPECT_NE(program->output().find(kDestinationLine + expected + "\n"), std::string::npos)
      << program->output();
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(program->stop(SIGTERM), 0) << program->output();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HeadlessFolders,
    ::testing::Values(FolderCase{"XdgDownloadFolder", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n",
                                 "Incoming", "Incoming"},
                      FolderCase{"XdgDownloadFolderMissing",
                                 "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", nullptr, "Downloads"},
                      FolderCase{"XdgDownloadFolderIsHome", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
                                 nullptr, "Downloads"},
                      FolderCase{"NoUserDirs", nullptr, nullptr, "Downloads"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline::test
