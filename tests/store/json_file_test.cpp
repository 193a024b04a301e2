#include "store/json_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "store/store_folders.hpp"
#include "support/temp_dir.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(JsonFile, WritesTheObjectWithItsModeIntoAPrivateFolderAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto folder = dir.path() / "a" / "skiffline";
  const auto file = folder / "identity.json";
  const auto oldMask = ::umask(022);
  writeJsonFile(file, {{"k", "v"}}, kPrivateFileMode);
  writeJsonFile(file, {{"k", "w"}}, kPrivateFileMode);
  ::umask(oldMask);

  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  const auto read = readJsonFile(file);
  ASSERT_EQ(read.state, JsonFileRead::State::read);
  EXPECT_EQ(read.object.at("k").as_string(), "w");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(JsonFile, AMissingFileIsMissingAndNothingIsMade) {
  testing::TempDir dir;
  EXPECT_EQ(readJsonFile(dir.path() / "none" / "settings.json").state,
            JsonFileRead::State::missing);
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

struct DamagedCase {
  const char* name;
  std::string text;
  const char* said;
};

class DamagedJsonFile : public ::testing::TestWithParam<DamagedCase> {};

// A damaged file is named in one line, kept as it is while it is only read, and moved aside
// (never lost) when something new is written in its place.
TEST_P(DamagedJsonFile, IsReportedKeptAndMovedAsideOnTheNextWrite) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  writeText(file, GetParam().text);

  const auto read = readJsonFile(file);
  EXPECT_EQ(read.state, JsonFileRead::State::damaged);
  EXPECT_NE(read.problem.find(file.string()), std::string::npos) << read.problem;
  EXPECT_NE(read.problem.find(GetParam().said), std::string::npos) << read.problem;
  EXPECT_EQ(read.problem.find('\n'), std::string::npos);
  EXPECT_EQ(readText(file), GetParam().text);

  writeJsonFile(file, {{"ask", true}}, 0600);
  EXPECT_EQ(readText(dir.path() / "settings.json.damaged"), GetParam().text);
  EXPECT_EQ(readJsonFile(file).state, JsonFileRead::State::read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedJsonFile,
    ::testing::Values(DamagedCase{"cut", R"({"name": "Bo)", "is not valid JSON"},
                      DamagedCase{"empty", "", "is not valid JSON"},
                      DamagedCase{"array", R"(["name"])", "does not hold a JSON object"},
                      DamagedCase{"binary", std::string("\xff\xfe\x00{", 4), "is not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFile, AFolderInThePlaceOfTheFileIsDamagedNotACrash) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "settings.json");
  const auto read = readJsonFile(dir.path() / "settings.json");
  EXPECT_EQ(read.state, JsonFileRead::State::damaged);
  EXPECT_NE(read.problem.find("is not a file"), std::string::npos) << read.problem;
}

struct FoldersCase {
  const char* name;
  std::optional<std::string> configHome;
  std::optional<std::string> dataHome;
  std::string config;
  std::string data;
};

class Folders : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(Folders, FollowTheXdgVariablesAndFallBackToTheHomeFolder) {
  const auto& given = GetParam();
  const auto folders = storeFolders(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return "/home/u";
        if (name == "XDG_CONFIG_HOME") return given.configHome;
        if (name == "XDG_DATA_HOME") return given.dataHome;
        return std::nullopt;
      },
      [] { return std::optional<std::string>(); });
  EXPECT_EQ(folders.config, given.config);
  EXPECT_EQ(folders.data, given.data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Folders,
    ::testing::Values(
        FoldersCase{"unset", std::nullopt, std::nullopt, "/home/u/.config/skiffline",
                    "/home/u/.local/share/skiffline"},
        FoldersCase{"set", "/c", "/d", "/c/skiffline", "/d/skiffline"},
        FoldersCase{"empty", "", "", "/home/u/.config/skiffline", "/home/u/.local/share/skiffline"},
        FoldersCase{"relative", "conf", "data", "/home/u/.config/skiffline",
                    "/home/u/.local/share/skiffline"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline
