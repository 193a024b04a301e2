#include "store/settings.hpp"

#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "store/json_file.hpp"
#include "support/temp_dir.hpp"

namespace skiffline {
namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SettingsFile, WithNoFileNothingIsChosenAndNothingIsWritten) {
  testing::TempDir dir;
  const SettingsFile file(dir.path() / "skiffline");
  EXPECT_FALSE(file.settings().name);
  EXPECT_FALSE(file.settings().ask);
  EXPECT_FALSE(file.settings().asks());
  EXPECT_FALSE(file.settings().folder);
  EXPECT_TRUE(file.problem().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "skiffline"));
}

TEST(SettingsFile, WhatIsSavedIsReadBackAndKeysOfOthersStay) {
  testing::TempDir dir;
  const auto folder = dir.path() / "skiffline";
  std::filesystem::create_directory(folder);
  std::ofstream(folder / kSettingsFileName) << R"({"theme":"dark","ask":false})";

  SettingsFile file(folder);
  file.save({.name = "Kitchen laptop", .ask = true, .folder = "/srv/in"});
  const SettingsFile again(folder);
  EXPECT_EQ(again.settings().name, "Kitchen laptop");
  EXPECT_EQ(again.settings().ask, true);
  EXPECT_EQ(again.settings().folder, "/srv/in");
  const auto object = boost::json::parse(readText(folder / kSettingsFileName)).as_object();
  EXPECT_EQ(object.at("theme").as_string(), "dark");

  file.save({.name = "Kitchen laptop"});
  const SettingsFile unset(folder);
  EXPECT_FALSE(unset.settings().ask);
  EXPECT_FALSE(unset.settings().folder);
}

struct ValueCase {
  const char* name;
  const char* json;
  bool nameChosen;
  bool askChosen;
  bool folderChosen;
};

class SettingValues : public ::testing::TestWithParam<ValueCase> {};

// A value that cannot be one is not chosen; the others in the file still hold.
TEST_P(SettingValues, OnlyValuesThatCanBeOneAreTaken) {
  testing::TempDir dir;
  std::ofstream(dir.path() / kSettingsFileName) << GetParam().json;
  const SettingsFile file(dir.path());
  EXPECT_TRUE(file.problem().empty()) << file.problem();
  EXPECT_EQ(file.settings().name.has_value(), GetParam().nameChosen);
  EXPECT_EQ(file.settings().ask.has_value(), GetParam().askChosen);
  EXPECT_EQ(file.settings().folder.has_value(), GetParam().folderChosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingValues,
    ::testing::Values(
        ValueCase{"all", R"({"name":"Bob","ask":true,"folder":"/in"})", true, true, true},
        ValueCase{"wrongTypes", R"({"name":5,"ask":"on","folder":true})", false, false, false},
        ValueCase{"emptyName", R"({"name":"","ask":false})", false, true, false},
        ValueCase{"controlInName", R"({"name":"Bob\u001b[2J"})", false, false, false},
        ValueCase{"relativeFolder", R"({"folder":"in"})", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, ADamagedFileGivesTheDefaultsAndIsMovedAsideWhenASettingIsSaved) {
  testing::TempDir dir;
  std::ofstream(dir.path() / kSettingsFileName) << "{\"name\": \"Bo";
  SettingsFile file(dir.path());
  EXPECT_FALSE(file.settings().name);
  EXPECT_NE(file.problem().find("settings.json is not valid JSON"), std::string::npos)
      << file.problem();
  file.save({.ask = true});
  EXPECT_TRUE(file.problem().empty());
  EXPECT_EQ(readText(dir.path() / "settings.json.damaged"), "{\"name\": \"Bo");
  EXPECT_EQ(SettingsFile(dir.path()).settings().ask, true);
}

struct AliasCase {
  const char* name;
  std::string alias;
  const char* why;  // "" when it can be one
};

class Aliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(Aliases, AreCheckedAsPeersShowThem) {
  EXPECT_EQ(whyNotAnAlias(GetParam().alias), GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Aliases,
    ::testing::Values(AliasCase{"plain", "Kitchen laptop", ""},
                      AliasCase{"unicode", "Küche 🍳", ""},
                      AliasCase{"empty", "", "is empty"},
                      AliasCase{"escape", "a\x1b[2Jb", "holds control characters or is not UTF-8"},
                      AliasCase{"notUtf8", "a\xff", "holds control characters or is not UTF-8"},
                      AliasCase{"long", std::string(257, 'a'),
                                "is longer than the 256 characters peers show"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OnOff, TakesOnAndOffInAnyCaseAndNothingElse) {
  EXPECT_EQ(onOffValue("on"), true);
  EXPECT_EQ(onOffValue("OFF"), false);
  EXPECT_EQ(onOffValue("yes"), std::nullopt);
  EXPECT_EQ(onOffValue(""), std::nullopt);
}

}  // namespace
}  // namespace skiffline
