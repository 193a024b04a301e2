// Upload names chosen by a hostile sender, through the real server over TLS: each one either
// fails its file or lands inside the destination, never outside it and never over a file that
// was there before; names that would fool a shell or the eye land as harmless ones; a NUL
// refuses the offer.

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "util/gcc12_string_warnings.hpp"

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

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(HostileNames, EachFailsOrLandsInsideTheDestinationWithoutOverwriting) {
  std::ofstream(destination() + "/keep.txt") << "kept";
  std::ofstream(destination() + "/photos") << "not a folder";
  const std::vector<HostileName> cases = {
      {"..", std::nullopt},
      {"../..", std::nullopt},
      {destination() + "/../absolute.txt", std::nullopt},
      {"a/../../b", std::nullopt},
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
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// What a shell or a terminal would act on, and one name written two ways, are saved as names
// that do nothing: controls become '_', a leading '-' of any segment becomes '_', and names are
// compared and saved in Unicode's composed form. Ordinary names land byte for byte as sent.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(HostileNames, ControlsLeadingDashesAndDecomposedFormsAreSavedAsHarmlessNames) {
  const std::vector<HostileName> cases = {
      {"line\nbreak.txt", "line_break.txt"},
      {"tab\there.txt", "tab_here.txt"},
      {"esc\x1b[31mred.txt", "esc_[31mred.txt"},
      {"bell\a.txt", "bell_.txt"},
      {"cr\rhidden.txt", "cr_hidden.txt"},
      {"del\x7f.txt", "del_.txt"},
      {"csi\u009b2J.txt", "csi_2J.txt"},
      {"-rf", "_rf"},
      {"--help", "_-help"},
      {"-dir/\n-x.txt", "_dir/_-x.txt"},
      {"a/-b/c.txt", "a/_b/c.txt"},
      {"caf\u00e9.txt", "caf\u00e9.txt"},
      // The same name decomposed: taken by the one before, so counted on.
      {"cafe\u0301.txt", "caf\u00e9-2.txt"},
      {"Cafe\u0301/e\u0301te\u0301.txt", "Caf\u00e9/\u00e9t\u00e9.txt"},
      // Ordinary names stay as they are.
      {"mid-dash_2024 report.pdf", "mid-dash_2024 report.pdf"},
      {"Stra\u00dfe/na\u00efve r\u00e9sum\u00e9.pdf",
       "Stra\u00dfe/na\u00efve r\u00e9sum\u00e9.pdf"},
      {"\u65e5\u672c\u8a9e.txt", "\u65e5\u672c\u8a9e.txt"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < cases.size(); ++i)
    files.emplace_back("f" + std::to_string(i), cases[i].name);
  files.emplace_back("open", "open.txt");  // never sent: the session stays readable
  const auto session = prepare(files);
  ASSERT_EQ(session.tokens.size(), files.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [fileId, name] = files[i];
    const auto answer = post(uploadTarget(session, fileId), "x");
    EXPECT_EQ(answer.status, 200u) << i << ": " << answer.body;
    EXPECT_EQ(state()->session->files.receiving(fileId).path,
              destination() + "/" + *cases[i].landsAt)
        << i;
    EXPECT_EQ(readFile(destination() + "/" + *cases[i].landsAt), "x") << i;
  }
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// A NUL can end no name on any file system: the offer that holds one is malformed, refused
// before any session opens, by both versions of the route.
TEST_F(HostileNames, ANulInANameRefusesTheOfferAtPrepare) {
  const std::vector<std::string> names = {std::string("evil\0.txt", 9),
                                          std::string("x\0/../../y", 10), std::string("\0", 1)};
  for (const auto& name : names) {
    const auto body = prepareBody({{"ok", "fine.txt"}, {"nul", name}});
    for (const char* route :
         {"/api/skiffline/v2/prepare-upload", "/api/skiffline/v1/send-request"}) {
      const auto answer = post(route, body);
      EXPECT_EQ(answer.status, 400u) << route << " " << name.size();
      EXPECT_EQ(answer.body, R"({"message":"Request body malformed"})") << route;
      EXPECT_FALSE(state()->session.has_value()) << route;
    }
  }
  EXPECT_TRUE(fs::is_empty(destination()));
}

}  // namespace
}  // namespace skiffline::testing
