#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/directories.hpp"

namespace skiffline {
namespace {

class FakeFolders : public PlatformFolders {
 public:
  FakeFolders(std::optional<std::string> downloads, std::optional<std::string> temporary)
      : _downloads(std::move(downloads)), _temporary(std::move(temporary)) {}
  std::optional<std::string> downloadsFolder() override { return _downloads; }
  std::optional<std::string> temporaryFolder() override { return _temporary; }

 private:
  std::optional<std::string> _downloads;
  std::optional<std::string> _temporary;
};

EnvironmentLookup homeIs(std::optional<std::string> home) {
  return [home](std::string_view name) {
    return name == "HOME" ? home : std::optional<std::string>();
  };
}

AccountHomeLookup accountHomeIs(std::optional<std::string> home) {
  return [home] { return home; };
}

TEST(Directories, DestinationIsThePlatformDownloadsFolderWithForwardSlashes) {
  FakeFolders platform("C:\\Users\\ann\\Downloads", std::nullopt);
  EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs("/home/ann")),
            "C:/Users/ann/Downloads");
}

TEST(Directories, DestinationFallsBackToHomeDownloadsMadeWhenMissing) {
  testing::TempDir home;
  FakeFolders platform(std::nullopt, std::nullopt);
  EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs(home.str())),
            home.str() + "/Downloads");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Downloads"));
  // Found the second time round, as it is.
  EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs(home.str())),
            home.str() + "/Downloads");
}

TEST(Directories, DestinationIsNeverTheHomeFolderItself) {
  testing::TempDir home;
  FakeFolders platform(std::nullopt, std::nullopt);
  // Something that is not a folder sits where Downloads would be: the destination stays
  // there (uploads then fail) rather than falling back to HOME.
  std::ofstream(home.path() / "Downloads") << "not a folder";
  EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs(home.str())),
            home.str() + "/Downloads");
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "Downloads"));
  // An empty platform answer is no answer.
  FakeFolders empty(std::string(), std::nullopt);
  EXPECT_EQ(getDefaultDestinationDirectory(empty, homeIs(home.str())), home.str() + "/Downloads");
}

TEST(Directories, PlatformDownloadsFolderThatIsTheHomeFolderCountsAsNone) {
  testing::TempDir home;
  for (const auto& named : {home.str(), home.str() + "/", home.str() + "/."}) {
    FakeFolders platform(named, std::nullopt);
    EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs(home.str())),
              home.str() + "/Downloads")
        << named;
  }
}

TEST(Directories, FallBackHomeGetsForwardSlashesToo) {
  FakeFolders platform(std::nullopt, std::nullopt);
  EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs("C:\\Users\\ann")),
            "C:/Users/ann/Downloads");
}

TEST(Directories, WithoutHomeTheAccountHomeStandsIn) {
  testing::TempDir account;
  std::filesystem::create_directory(account.path() / "Downloads");
  FakeFolders platform(std::nullopt, std::nullopt);
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(getDefaultDestinationDirectory(platform, homeIs(home), accountHomeIs(account.str())),
              account.str() + "/Downloads");
  }
}

TEST(Directories, WithoutAnyHomeTheCurrentDirectoryIsUsed) {
  testing::TempDir current;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(current.path());
  FakeFolders platform(std::nullopt, std::nullopt);
  const auto chosen =
      getDefaultDestinationDirectory(platform, homeIs(std::nullopt), accountHomeIs(std::nullopt));
  std::filesystem::current_path(before);
  EXPECT_EQ(chosen, current.str() + "/Downloads");
}

TEST(Directories, CacheIsThePlatformTemporaryFolderWithForwardSlashes) {
  FakeFolders platform(std::nullopt, "C:\\Temp\\skiffline");
  EXPECT_EQ(getDefaultCacheDirectory(platform), "C:/Temp/skiffline");
}

TEST(Directories, CacheFallsBackToTheSystemTemporaryFolder) {
  FakeFolders platform(std::nullopt, std::nullopt);
  EXPECT_EQ(getDefaultCacheDirectory(platform), std::filesystem::temp_directory_path().string());
}

TEST(Directories, AccountHomeOfThisProcessIsKnown) {
  const auto home = accountHomeDirectory();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace skiffline
