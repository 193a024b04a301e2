#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receive/file_saver.hpp"
#include "temp_folder.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;
using test::listTree;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// The path a file of this name lands at once complete, with nothing written: an empty file put
// in place under the chosen name.
std::string claim(std::string_view name, const fs::path& base) {
  return claimFilePath(name, base.string()).publish();
}

TEST(PathChoice, CreatesTheSubFoldersOfTheDesiredName) {
  TempFolder folder;
  const auto base = folder.root() / "Downloads";  // missing, like a fresh account's

  const auto path = claim("photos/2024/a.jpg", base);

  EXPECT_EQ(path, (base / "photos" / "2024" / "a.jpg").string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(PathChoice, CountsUpPastTakenNamesWithoutTouchingThem) {
  TempFolder folder;
  writeFile(folder.base() / "a.txt", "first");

  EXPECT_EQ(claim("a.txt", folder.base()), (folder.base() / "a-2.txt").string());
  EXPECT_EQ(claim("a.txt", folder.base()), (folder.base() / "a-3.txt").string());
  EXPECT_EQ(claim("./a.txt", folder.base()), (folder.base() / "a-4.txt").string());
  EXPECT_EQ(readFile(folder.base() / "a.txt"), "first");
}

TEST(PathChoice, SkipsToTheFirstFreeCount) {
  TempFolder folder;
  writeFile(folder.base() / "a.txt", "one");
  writeFile(folder.base() / "a-2.txt", "two");

  EXPECT_EQ(claim("a.txt", folder.base()), (folder.base() / "a-3.txt").string());
  EXPECT_EQ(readFile(folder.base() / "a-2.txt"), "two");
}

struct HostileName {
  std::string name;
  std::optional<std::string> landsAt;  // relative to the base; none: the claim must fail
};

void PrintTo(const HostileName& c, std::ostream* os) {
  *os << '"' << c.name.substr(0, 40) << (c.name.size() > 40 ? "...\"" : "\"");
}

// Twenty folders of 250 characters each: every segment is allowed, the whole path is not.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::string deeperThanAPathMayBe() {
  std::string name;
  for (int i = 0; i < 20; ++i) name += std::string(250, 'd') + "/";
  return name + "x";
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// `depth` folders named "d", then the file "x".
std::string throughFolders(int depth) {
  std::string name;
  for (int i = 0; i < depth; ++i) name += "d/";
  return name + "x";
}

class HostileNames : public ::testing::TestWithParam<HostileName> {};

TEST_P(HostileNames, FailOrLandInsideTheBase) {
  TempFolder folder;
  writeFile(folder.base() / "keep.txt", "kept");
  const auto& [name, landsAt] = GetParam();

  std::optional<std::string> path;
  std::string error;
  try {
    path = claim(name, folder.base());
  } catch (const std::exception& e) {
    error = e.what();
  }

  if (landsAt) {
    ASSERT_TRUE(path) << error;
    EXPECT_EQ(*path, (folder.base() / *landsAt).string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*path)));
  } else {
    EXPECT_FALSE(path) << *path;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(listTree(folder.base()), std::set<std::string>{"keep.txt"}) << "nothing created";
  }
  EXPECT_TRUE(listTree(folder.outside()).empty());
  EXPECT_EQ(listTree(folder.root()).count("b"), 0u);
  EXPECT_EQ(readFile(folder.base() / "keep.txt"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    PathChoice, HostileNames,
    ::testing::Values(
        HostileName{"..", {}}, HostileName{"../..", {}}, HostileName{"../outside/x", {}},
        HostileName{"/etc/x", {}}, HostileName{"a/../../b", {}}, HostileName{"a/../b", "b"},
        HostileName{"a/./b/../c.txt", "a/c.txt"}, HostileName{"a//b.txt", "a/b.txt"},
        HostileName{std::string("x\0/../../y", 10), {}},
        HostileName{std::string("evil\0.txt", 9), {}},
        // Longer than a name may be: shortened to what the file system takes.
        HostileName{std::string(4000, 'n'), std::string(NAME_MAX, 'n')},
        HostileName{std::string(300, 'd') + "/x", std::string(NAME_MAX, 'd') + "/x"},
        HostileName{deeperThanAPathMayBe(), {}},
        // Bidi controls would show "invoice\u202Etxt.exe" as "invoiceexe.txt".
        HostileName{"invoice\u202Etxt.exe", "invoice_txt.exe"},
        HostileName{"\u2067dir\u2069/a\u202Ab\u202C.txt", "_dir_/a_b_.txt"},
        // Controls a terminal acts on, and a name a command takes for an option.
        HostileName{"x\n\x1b[2J\x7f.txt", "x__[2J_.txt"},
        HostileName{"-rf", "_rf"}, HostileName{"-d/-f", "_d/_f"},
        // Composed, so that one name written two ways is one name.
        HostileName{"d/cafe\u0301.txt", "d/caf\u00e9.txt"},
        // A name the clean-up at start would take for a partial file, and so remove.
        HostileName{".skiffline-0123456789abcdef.part", "_skiffline-0123456789abcdef.part"},
        HostileName{"sub/.skiffline-ABCDEFGHIJKLMNOP.part", "sub/_skiffline-ABCDEFGHIJKLMNOP.part"},
        HostileName{".skiffline-Ab3dE6g8-0123456789abcdef.part",
                    "_skiffline-Ab3dE6g8-0123456789abcdef.part"},
        HostileName{"a\\..\\..\\b", "a\\..\\..\\b"}, HostileName{"...", "..."},
        HostileName{".", {}}, HostileName{"a/..", {}}, HostileName{"", {}}, HostileName{"dir/", {}},
        HostileName{"keep.txt", "keep-2.txt"},
        HostileName{throughFolders(kMaxFolderDepth), throughFolders(kMaxFolderDepth)},
        HostileName{throughFolders(kMaxFolderDepth + 1), {}}));

// A session remembers where the search for each name stopped: its thousandth "a.txt" is one
// try, not a thousand, and a name freed meanwhile is not gone back to.
TEST(PathChoice, ASessionsCountersGoOnWhereTheLastClaimOfThatNameLeftOff) {
  TempFolder folder;
  writeFile(folder.base() / "a.txt", "one");
  writeFile(folder.base() / "a-2.txt", "two");
  SaveMemory counters;
  const auto claimInSession = [&](std::string_view name) {
    return claimFilePath(name, folder.base().string(), &counters).path();
  };

  EXPECT_EQ(claimInSession("a.txt"), (folder.base() / "a-3.txt").string());
  fs::remove(folder.base() / "a-2.txt");
  EXPECT_EQ(claimInSession("a.txt"), (folder.base() / "a-4.txt").string());
  EXPECT_EQ(claimInSession("sub/a.txt"), (folder.base() / "sub" / "a.txt").string());
  EXPECT_EQ(claimInSession("b.txt"), (folder.base() / "b.txt").string());
  // Without a session's counters every claim searches from the start.
  EXPECT_EQ(claim("a.txt", folder.base()), (folder.base() / "a-2.txt").string());
}

// A session keeps the folders its files go into open, but a file follows the folder's path,
// never the folder: one removed is made again, one moved away (out of the destination) stays
// where the user put it and receives nothing more.
TEST(PathChoice, ASessionsKeptFolderIsUsedOnlyWhileItsPathLeadsToIt) {
  TempFolder folder;
  const auto base = folder.base() / "Downloads";
  SaveMemory memory;
  const auto landInSession = [&](std::string_view name) {
    return claimFilePath(name, base.string(), &memory).publish();
  };

  EXPECT_EQ(landInSession("photos/a.jpg"), (base / "photos" / "a.jpg").string());
  fs::remove_all(base / "photos");
  EXPECT_EQ(landInSession("photos/b.jpg"), (base / "photos" / "b.jpg").string());
  fs::rename(base / "photos", folder.base() / "moved");
  EXPECT_EQ(landInSession("photos/c.jpg"), (base / "photos" / "c.jpg").string());
  fs::remove_all(base);
  EXPECT_EQ(landInSession("photos/d.jpg"), (base / "photos" / "d.jpg").string());

  EXPECT_EQ(listTree(folder.base()),
            (std::set<std::string>{"Downloads", "Downloads/photos", "Downloads/photos/d.jpg",
                                   "moved", "moved/b.jpg"}));
}

// The small files of a session are saved on several threads at once, often under one name
// (a folder of "IMG_0001.jpg"s from different cameras): each lands under a name of its own with
// its own bytes, and nothing is replaced or left behind.
TEST(PathChoice, SavesOfOneNameAtOnceEachLandUnderANameOfTheirOwn) {
  TempFolder folder;
  const auto base = folder.base() / "Downloads";
  const auto memory = std::make_shared<SaveMemory>();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> landed(kThreads);
  {
    std::vector<std::jthread> savers;
    for (int t = 0; t < kThreads; ++t) {
      savers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto bytes = std::to_string(t) + "/" + std::to_string(i);
          std::string planned;
          landed[t].push_back(
              saveWholeFile("camera/IMG_0001.jpg", base.string(), memory, 0, bytes, planned));
        }
      });
    }
  }
  std::set<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const auto& path = landed[t][i];
      EXPECT_TRUE(names.insert(path).second) << path << " was given twice";
      EXPECT_EQ(readFile(path), std::to_string(t) + "/" + std::to_string(i)) << path;
    }
  }
  const auto tree = listTree(base);
  EXPECT_EQ(tree.size(), kThreads * kEach + 1u);  // the files and their folder, nothing else
  EXPECT_TRUE(tree.contains("camera/IMG_0001.jpg"));
  EXPECT_TRUE(tree.contains("camera/IMG_0001-200.jpg"));
}

TEST(PathChoice, PathTooLongCarriesTheSystemError) {
  TempFolder folder;
  try {
    claim(deeperThanAPathMayBe(), folder.base());
    FAIL() << "a path of 5,000 characters was accepted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG) << e.what();
  }
}

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead >= 0x80 && lead < 0xC0) return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Names too long for the file system are shortened, never refused: cut between two characters,
// with the extension and the count kept, so a second copy is told from the first.
TEST(PathChoice, LongNamesAreShortenedBetweenCharactersKeepingExtensionAndCount) {
  struct Case {
    const char* what;
    std::string name;
    std::string extension;  // what the saved names end in
  };
  std::string cyrillic;
  for (int i = 0; i < 137; ++i) cyrillic += "\u0436";  // two bytes each: 274 bytes
  std::string euros;
  for (int i = 0; i < 90; ++i) euros += "\u20AC";  // three bytes each
  const std::vector<Case> cases = {
      {"exactlyTheLimit", std::string(NAME_MAX - 4, 'a') + ".txt", ".txt"},
      {"oneByteOver", std::string(NAME_MAX - 3, 'a') + ".txt", ".txt"},
      {"twoByteCharacters", cyrillic + ".pdf", ".pdf"},
      {"threeByteCharacters", euros + ".jpeg", ".jpeg"},
      {"longExtension", "a." + std::string(300, 'e'), ""},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto first = fs::path(claim(c.name, folder.base())).filename().string();
    const auto second = fs::path(claim(c.name, folder.base())).filename().string();
    for (const auto& saved : {first, second}) {
      EXPECT_LE(saved.size(), static_cast<std::size_t>(NAME_MAX)) << c.what;
      EXPECT_TRUE(isUtf8(saved)) << c.what << ": " << saved;
      EXPECT_TRUE(saved.ends_with(c.extension)) << c.what << ": " << saved;
    }
    if (c.name.size() <= NAME_MAX) {
      EXPECT_EQ(first, c.name) << c.what;
    }
    EXPECT_NE(first, second) << c.what;
    EXPECT_NE(second.find("-2"), std::string::npos) << c.what << ": " << second;
    EXPECT_EQ(listTree(folder.base()).size(), 2u) << c.what;
  }
}

TEST(PathChoice, RefusesAFileThatWouldLeaveTooLittleFreeSpace) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  struct Case {
    std::uint64_t total, available, needed;
    bool enough;
  };
  const std::vector<Case> cases = {
      // A small file system keeps 1 % free: 671,088 bytes of 64 MiB.
      {64 * kMiB, 32 * kMiB, 31 * kMiB, true},
      {64 * kMiB, 32 * kMiB, 32 * kMiB - 671'088, true},
      {64 * kMiB, 32 * kMiB, 32 * kMiB - 671'087, false},
      // A big one keeps 256 MiB, not 1 %.
      {1000 * kGiB, 10 * kGiB, 10 * kGiB - 256 * kMiB, true},
      {1000 * kGiB, 10 * kGiB, 10 * kGiB - 255 * kMiB, false},
      {64 * kMiB, 32 * kMiB, 100 * kGiB, false},
      {64 * kMiB, 0, 1, false},
      {64 * kMiB, 1 * kMiB, ~std::uint64_t{0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leavesEnoughFreeSpace(c.total, c.available, c.needed), c.enough)
        << c.total << " " << c.available << " " << c.needed;
  }
}

TEST(PathChoice, RefusesASubFolderThatIsAnExistingFile) {
  TempFolder folder;
  writeFile(folder.base() / "photos", "not a folder");

  EXPECT_THROW(claim("photos/a.jpg", folder.base()), std::exception);
  EXPECT_EQ(readFile(folder.base() / "photos"), "not a folder");
}

TEST(PathChoice, DoesNotFollowSymlinksOutOfTheBase) {
  TempFolder folder;
  fs::create_symlink(folder.outside(), folder.base() / "out");
  writeFile(folder.outside() / "victim.txt", "precious");
  fs::create_symlink(folder.outside() / "victim.txt", folder.base() / "link.txt");
  fs::create_symlink(folder.outside() / "new.txt", folder.base() / "dangling.txt");

  EXPECT_THROW(claim("out/x.txt", folder.base()), std::exception);
  EXPECT_THROW(claim("out/sub/x.txt", folder.base()), std::exception);
  EXPECT_EQ(claim("link.txt", folder.base()), (folder.base() / "link-2.txt").string());
  EXPECT_EQ(claim("dangling.txt", folder.base()), (folder.base() / "dangling-2.txt").string());

  EXPECT_EQ(listTree(folder.outside()), std::set<std::string>{"victim.txt"});
  EXPECT_EQ(readFile(folder.outside() / "victim.txt"), "precious");
}

}  // namespace
}  // namespace skiffline
