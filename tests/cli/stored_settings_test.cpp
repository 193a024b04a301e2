// What the user chose stays between runs: `skiffline settings` lists and sets it, and the real
// program in a network namespace announces and serves the chosen name under the same key pairs
// after each restart, declines strangers' offers with "ask" on when it cannot ask, and with
// nothing chosen starts as it always did: a new alias and new fingerprints every run, nothing
// stored.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";

class StoredSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    fs::create_directory(_home.path() / "in");
  }

  fs::path configFile() const { return _home.path() / ".config/skiffline/settings.json"; }
  fs::path identityFile() const { return _home.path() / ".local/share/skiffline/identity.json"; }

  // `skiffline settings ARGS` as the user runs it, with this test's home and nothing else.
  CommandResult settings(const std::string& arguments) {
    return runCommand("env -i PATH=/usr/bin:/bin HOME=" + shellQuote(_home.path().string()) + " " +
                      shellQuote(SKIFFLINE_ENTRY_POINT) + " settings " + arguments + " 2>&1");
  }

  // The info this device serves, from one run of --headless.
  boost::json::object servedInfo() {
    ProgramInNetns program(_netns, SKIFFLINE_ENTRY_POINT, {"--headless"}, _home.path());
    waitForServer(_netns, kLoopback);
    auto body = bodyOf(curlFrom(_netns, serverUrl(kLoopback, "/api/skiffline/v2/info")));
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    return body.is_object() ? body.as_object() : boost::json::object{};
  }

  Netns _netns{"settings"};
  TemporaryFolder _home;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(StoredSettings, WithNothingChosenEveryRunIsANewDeviceAndNothingIsStored) {
  const auto first = servedInfo();
  const auto second = servedInfo();
  EXPECT_TRUE(first.at("alias").as_string().starts_with("TAMBLIX-"));
  EXPECT_NE(first.at("alias"), second.at("alias"));
  EXPECT_NE(first.at("fingerprint"), second.at("fingerprint"));
  EXPECT_FALSE(fs::exists(_home.path() / ".config/skiffline"));
  EXPECT_FALSE(fs::exists(_home.path() / ".local/share/skiffline"));
}

TEST_F(StoredSettings, AChosenNameIsServedAfterEachRestartUnderTheSameKeys) {
  const auto set = settings("name 'Kitchen laptop'");
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_NE(set.output.find("keeps its identity"), std::string::npos) << set.output;
  EXPECT_EQ(modeOf(identityFile()), 0600u);
  EXPECT_EQ(modeOf(identityFile().parent_path()), 0700u);
  EXPECT_EQ(modeOf(configFile().parent_path()), 0700u);

  const auto first = servedInfo();
  const auto second = servedInfo();
  EXPECT_EQ(first.at("alias").as_string(), "Kitchen laptop");
  EXPECT_EQ(second.at("alias").as_string(), "Kitchen laptop");
  EXPECT_EQ(first.at("fingerprint"), second.at("fingerprint"));
  // The key material never shows in what the program says.
  ProgramInNetns program(_netns, SKIFFLINE_ENTRY_POINT, {"--headless", "--alias", "Once"},
                         _home.path());
  waitForServer(_netns, kLoopback);
  const auto once = bodyOf(curlFrom(_netns, serverUrl(kLoopback, "/api/skiffline/v2/info")));
  EXPECT_EQ(once.at("alias").as_string(), "Once");
  EXPECT_EQ(once.at("fingerprint"), first.at("fingerprint"));
  program.stop(SIGTERM);
  EXPECT_EQ(program.output().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(StoredSettings, WithAskOnTheHeadlessModeDeclinesAStrangersOffer) {
  ASSERT_EQ(settings("ask on").exitCode, 0);
  ProgramInNetns program(_netns, SKIFFLINE_ENTRY_POINT, {"--headless"}, _home.path());
  waitForServer(_netns, kLoopback);
  const auto prepared = prepareFiles(_netns, kLoopback, {{.id = "f1", .name = "a.txt", .size = 3}});
  EXPECT_EQ(prepared.status, 403u);
  const auto answer =
      curlFrom(_netns, "-X POST -H 'Content-Type: application/json' " +
                           serverUrl(kLoopback, "/api/skiffline/v2/prepare-upload") +
                           " -d '{\"info\":{\"alias\":\"p\",\"version\":\"2.0\",\"deviceType\":"
                           "\"desktop\",\"fingerprint\":\"f\",\"port\":53317,\"protocol\":"
                           "\"https\",\"download\":false},\"files\":{\"f1\":{\"id\":\"f1\","
                           "\"fileName\":\"a.txt\",\"size\":3,\"fileType\":\"text/plain\"}}}'");
  EXPECT_NE(answer.output.find(R"({"message":"File transfer rejected."})"), std::string::npos)
      << answer.output;
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

struct SettingsCase {
  const char* name;
  std::vector<std::string> steps;  // each the arguments of one `skiffline settings`
  int exitCode;                    // of the last step
  std::vector<std::string> said;   // in its output
};

class SettingsCommand : public StoredSettings, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsCommand, ListsSetsAndRefuses) {
  CommandResult last;
  for (const auto& step : GetParam().steps) {
    if (step == "<damage>") {
      fs::create_directories(configFile().parent_path());
      std::ofstream(configFile()) << "{\"name\":";
      continue;
    }
    auto arguments = step;
    if (const auto at = arguments.find("<home>"); at != std::string::npos)
      arguments.replace(at, 6, _home.path().string());
    last = settings(arguments);
  }
  EXPECT_EQ(last.exitCode, GetParam().exitCode) << last.output;
  // What the user typed is shown escaped, never steering the terminal.
  EXPECT_EQ(last.output.find('\x1b'), std::string::npos) << last.output;
  for (auto text : GetParam().said) {
    if (const auto at = text.find("<home>"); at != std::string::npos)
      text.replace(at, 6, _home.path().string());
    EXPECT_NE(last.output.find(text), std::string::npos) << "no '" << text << "' in\n"
                                                         << last.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsCommand,
    ::testing::Values(
        SettingsCase{"nothingChosen", {""}, 0,
                     {"name    (none chosen", "ask     off", "folder  (none chosen"}},
        SettingsCase{"chosen", {"name Bob", "ask ON", "folder <home>/in", ""}, 0,
                     {"name    Bob\n", "ask     on\n", "folder  <home>/in\n"}},
        SettingsCase{"folderIsHome", {"folder <home>"}, 2, {"is the home folder"}},
        SettingsCase{"unknownKey", {"colour blue"}, 2, {"'colour' is not a setting"}},
        SettingsCase{"askNotOnOff", {"ask maybe"}, 2, {"ask is on or off"}},
        SettingsCase{"nameWithEscape", {"name \"$(printf 'a\\033[2Jb')\""}, 2, {"control characters"}},
        SettingsCase{"folderMissing", {"folder /no/such"}, 2, {"does not exist"}},
        SettingsCase{"keyWithoutValue", {"name"}, 2, {"takes no operand, or KEY VALUE"}},
        SettingsCase{"damagedListed", {"name Bob", "<damage>", ""}, 0,
                     {"settings.json is not valid JSON", "the defaults are shown",
                      "name    (none chosen"}},
        SettingsCase{"damagedMovedAsideWhenSet", {"<damage>", "ask on", ""}, 0,
                     {"ask     on"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoredSettings, ADamagedFileIsKeptAsideWhenASettingIsChosen) {
  fs::create_directories(configFile().parent_path());
  std::ofstream(configFile()) << "{\"name\":";
  ProgramInNetns program(_netns, SKIFFLINE_ENTRY_POINT, {"--headless"}, _home.path());
  waitForServer(_netns, kLoopback);
  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_NE(program.output().find("settings.json is not valid JSON"), std::string::npos)
      << program.output();
  // Only read: still there as it was.
  EXPECT_EQ(readFile(configFile()), "{\"name\":");
  ASSERT_EQ(settings("ask on").exitCode, 0);
  EXPECT_EQ(readFile(fs::path(configFile()) += ".damaged"), "{\"name\":");
}

}  // namespace
}  // namespace skiffline::test
