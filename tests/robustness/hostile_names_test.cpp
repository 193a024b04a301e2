// Upload names chosen by a hostile sender, through the real server over TLS: each one either
// fails its file or lands inside the destination, never outside it and never over a file that
// was there before.

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace skiffline::testing {
namespace {

namespace fs = std::filesystem;

struct HostileName {
  std::string name;
  std::optional<std::string> landsAt;  // relative to the destination; none: the file fails
};

std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    entries.insert(fs::relative(entry.path(), folder).string());
  return entries;
}

class HostileNames : public ServerTest {};

TEST_F(HostileNames, EachFailsOrLandsInsideTheDestinationWithoutOverwriting) {
  std::ofstream(destination() + "/keep.txt") << "kept";
  std::ofstream(destination() + "/photos") << "not a folder";
  const std::vector<HostileName> cases = {
      {"..", std::nullopt},
      {"../..", std::nullopt},
      {destination() + "/../absolute.txt", std::nullopt},
      {"a/../../b", std::nullopt},
      {std::string("evil\0.txt", 9), std::nullopt},
      {std::string("x\0/../../y", 10), std::nullopt},
      {std::string(4000, 'n'), std::string(NAME_MAX, 'n')},  // shortened to fit
      {".", std::nullopt},
      {"photos/a.jpg", std::nullopt},
      {"a\\..\\..\\b", "a\\..\\..\\b"},  // a backslash is an ordinary character here
      {"...", "..."},
      {"keep.txt", "keep-2.txt"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < cases.size(); ++i)
    files.emplace_back("f" + std::to_string(i), cases[i].name);
  // Never sent: it keeps the session open, so every file's outcome stays readable.
  files.emplace_back("open", "open.txt");
  Sizes sizes;
  for (const auto& [fileId, name] : files) sizes[fileId] = ("evil " + fileId).size();
  const auto session = prepare(files, sizes);
  ASSERT_EQ(session.tokens.size(), files.size());

  std::set<std::string> expectedTree = {"keep.txt", "photos"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [fileId, name] = files[i];
    const auto shown = name.substr(0, 20);
    const auto answer = post(uploadTarget(session, fileId), "evil " + fileId);
    const auto file = state()->session->files.receiving(fileId);
    if (cases[i].landsAt) {
      EXPECT_EQ(answer.status, 200u) << shown << ": " << answer.body;
      EXPECT_EQ(file.path, destination() + "/" + *cases[i].landsAt) << shown;
      EXPECT_EQ(readFile(destination() + "/" + *cases[i].landsAt), "evil " + fileId) << shown;
      expectedTree.insert(*cases[i].landsAt);
    } else {
      EXPECT_EQ(answer.status, 500u) << shown << ": " << answer.body;
      EXPECT_EQ(file.status, FileStatus::failed) << shown;
      EXPECT_FALSE(file.path.has_value()) << shown;
    }
  }

  EXPECT_EQ(treeOf(destination()), expectedTree);
  EXPECT_EQ(readFile(destination() + "/keep.txt"), "kept");
  EXPECT_EQ(readFile(destination() + "/photos"), "not a folder");
  // The destination's parent holds only what the fixture made there.
  for (const auto& entry : fs::directory_iterator(fs::path(destination()).parent_path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "Downloads" || name == "cache") << name;
  }
}

}  // namespace
}  // namespace skiffline::testing
