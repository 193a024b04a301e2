// The download folder found without a toolkit, as Qt finds it for the window.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/xdg_folders.hpp"

namespace skiffline {
namespace {

struct UserDirCase {
  const char* name;
  const char* text;
  std::optional<std::string> expected;
};

class XdgUserDir : public ::testing::TestWithParam<UserDirCase> {};

TEST_P(XdgUserDir, ReadsTheValueAsQtDoes) {
  EXPECT_EQ(xdgUserDir(GetParam().text, "DOWNLOAD", "/home/ann"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XdgUserDir,
    ::testing::Values(
        UserDirCase{"HomeRelative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
                    "/home/ann/Downloads"},
        UserDirCase{"Absolute", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/srv/in"},
        UserDirCase{"Unquoted", "XDG_DOWNLOAD_DIR=$HOME/In\n", "/home/ann/In"},
        UserDirCase{"TrailingSlashDropped", "XDG_DOWNLOAD_DIR=\"$HOME/In/\"\n", "/home/ann/In"},
        UserDirCase{"HomeItself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ann"},
        UserDirCase{"CarriageReturns", "XDG_DOWNLOAD_DIR=\"/srv/in\"\r\n", "/srv/in"},
        UserDirCase{"LastLineWins",
                    "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"/d\"\nXDG_DOWNLOAD_DIR=\"/b\"",
                    "/b"},
        UserDirCase{"AmongOthersAndComments",
                    "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
                    "/home/ann/Downloads"},
        UserDirCase{"CommentedOut", "#XDG_DOWNLOAD_DIR=\"/srv/in\"\n", std::nullopt},
        UserDirCase{"Relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        UserDirCase{"Empty", "XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt},
        UserDirCase{"OtherKeyOnly", "XDG_DESKTOP_DIR=\"/d\"\n", std::nullopt},
        UserDirCase{"NoFile", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class XdgFolders : public ::testing::Test {
 protected:
  // HOME is the temporary folder; XDG_CONFIG_HOME is `configHome` when given.
  XdgPlatformFolders folders(std::optional<std::string> configHome = std::nullopt) {
    return XdgPlatformFolders(
        [home = _home.str(), configHome](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home;
          if (name == "XDG_CONFIG_HOME") return configHome;
          return std::nullopt;
        },
        [] { return std::nullopt; });
  }

  void writeUserDirs(const std::filesystem::path& configHome, const std::string& text) {
    std::filesystem::create_directories(configHome);
    std::ofstream(configHome / "user-dirs.dirs") << text;
  }

  testing::TempDir _home;
};

TEST_F(XdgFolders, DownloadFolderFromTheDefaultConfigHomeWhenItExists) {
  writeUserDirs(_home.path() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  EXPECT_EQ(folders().downloadsFolder(), std::nullopt) << "not there yet";
  std::filesystem::create_directory(_home.path() / "Incoming");
  EXPECT_EQ(folders().downloadsFolder(), _home.str() + "/Incoming");
}

TEST_F(XdgFolders, ConfigHomeFromTheEnvironmentWhenAbsolute) {
  const auto config = _home.path() / "elsewhere";
  writeUserDirs(config, "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  std::filesystem::create_directory(_home.path() / "Incoming");
  EXPECT_EQ(folders(config.string()).downloadsFolder(), _home.str() + "/Incoming");
  // A relative one is invalid and ignored: ~/.config, which has no file, counts.
  EXPECT_EQ(folders("elsewhere").downloadsFolder(), std::nullopt);
}

TEST_F(XdgFolders, NoTemporaryFolderOfItsOwn) {
  EXPECT_EQ(folders().temporaryFolder(), std::nullopt);
}

}  // namespace
}  // namespace skiffline
