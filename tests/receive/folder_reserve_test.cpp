// What one session may make of a file system besides bytes: the inodes its files and folders
// take (a reserve kept free, checked before anything is made), the number of folders it may
// make, and the empty folders it takes away again.

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_mounts.hpp"
#include "receive/file_saver.hpp"
#include "temp_folder.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;
using test::listTree;
using test::PrivateMount;
using test::TempFolder;
using test::writeFile;

std::uint64_t freeInodes(const fs::path& folder) {
  struct statvfs space {};
  EXPECT_EQ(::statvfs(folder.c_str(), &space), 0);
  return space.f_favail;
}

// "first/d/d/.../d/name": `depth` folders in all.
std::string deepName(const std::string& first, std::size_t depth, const std::string& name) {
  std::string path = first;
  for (std::size_t i = 1; i < depth; ++i) path += "/d";
  return path + "/" + name;
}

TEST(InodeReserve, KeepsTenPercentOrTenThousandFreeWhicheverIsLess) {
  struct Case {
    std::uint64_t total, available, needed;
    bool enough;
  };
  const std::vector<Case> cases = {
      // 65,536 inodes keep 6,550 free (10 % of whole hundreds).
      {65'536, 7'000, 450, true},
      {65'536, 7'000, 451, false},
      {65'536, 6'550, 0, true},
      {65'536, 6'549, 0, false},
      // Ten million keep 10,000, not a million.
      {10'000'000, 20'000, 10'000, true},
      {10'000'000, 20'000, 10'001, false},
      {1'000, 50, 51, false},
      {1'000, 0, ~std::uint64_t{0}, false},
      // A file system that counts no inodes has no such limit.
      {0, 0, 1'000'000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leavesEnoughInodes(c.total, c.available, c.needed), c.enough)
        << c.total << " " << c.available << " " << c.needed;
  }
}

// On a file system of 1,000 inodes, 100 stay free: a file is refused, with the folders its name
// needs, before any of them is made, counting what other uploads will still take.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(InodeReserve, FileOrFolderThatWouldEatTheReserveIsRefusedBeforeItIsMade) {
  TempFolder folder;
  std::string why;
  const auto mount = PrivateMount::smallFileSystem(folder.base(), 1'000, why);
  if (!mount) GTEST_SKIP() << why;
  const auto base = folder.base();
  constexpr std::uint64_t kReserve = 100;
  SaveMemory memory;

  struct Case {
    std::string name;
    std::uint64_t inodes;  // the file and its folders
    std::uint64_t others;  // below what would leave the reserve exactly
    bool lands;
  };
  const std::vector<Case> cases = {
      {"flat-a.txt", 1, 0, true},      {"flat-b.txt", 1, 1, false},
      {"one/two/three/a.txt", 4, 0, true}, {"four/five/six/a.txt", 4, 1, false},
      {"one/two/three/b.txt", 1, 0, true}, {"one/two/three/c.txt", 1, 1, false},
  };
  for (const auto& c : cases) {
    const auto available = freeInodes(base);
    ASSERT_GE(available, kReserve + c.inodes) << c.name;
    const RoomNeeded room(0, available - kReserve - c.inodes + c.others);
    const auto before = listTree(base);
    if (c.lands) {
      EXPECT_NO_THROW(claimFilePath(c.name, base.string(), &memory, room).publish()) << c.name;
      EXPECT_EQ(freeInodes(base), available - c.inodes) << c.name;
    } else {
      EXPECT_THROW(claimFilePath(c.name, base.string(), &memory, room), NotEnoughFreeSpace)
          << c.name;
      EXPECT_EQ(listTree(base), before) << c.name;
    }
  }

  // Deep names alone fill it up to the reserve, never past it.
  std::size_t landed = 0;
  try {
    for (;; ++landed) {
      claimFilePath(deepName("n" + std::to_string(landed), 8, "f"), base.string(), &memory)
          .publish();
    }
  } catch (const NotEnoughFreeSpace&) {
  }
  EXPECT_GT(landed, 50u);
  const auto left = freeInodes(base);
  EXPECT_GE(left, kReserve);
  EXPECT_LT(left, kReserve + 9);
  EXPECT_EQ(fs::exists(base / ("n" + std::to_string(landed))), false);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST(InodeReserve, FileSystemWithoutAnInodeLimitTakesAnything) {
  TempFolder folder;
  std::string why;
  const auto mount = PrivateMount::smallFileSystem(folder.base(), 0, why);
  if (!mount) GTEST_SKIP() << why;

  const RoomNeeded room(0, std::uint64_t{1} << 60);
  EXPECT_NO_THROW(claimFilePath("a/b/c.txt", folder.base().string(), nullptr, room).publish());
  EXPECT_TRUE(fs::exists(folder.base() / "a" / "b" / "c.txt"));
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(FolderBound, ASessionMakesAtMostItsFoldersAndThoseThereBeforeAreFree) {
  TempFolder folder;
  const auto base = folder.base();
  // Ten thousand folders are made in no time in memory; a disk's journal can take many seconds.
  std::string why;
  const auto mount = PrivateMount::smallFileSystem(base, 0, why);
  fs::create_directories(base / "old" / "older");
  SaveMemory memory;
  constexpr std::size_t kDepth = kMaxFolderDepth;
  const std::size_t deepFiles = kMaxFoldersPerSession / kDepth;  // 156 files: 9,984 folders
  for (std::size_t i = 0; i < deepFiles; ++i)
    claimFilePath(deepName("s" + std::to_string(i), kDepth, "f"), base.string(), &memory).publish();
  const auto room = kMaxFoldersPerSession - deepFiles * kDepth;

  struct Case {
    std::string name;
    bool lands;
  };
  const std::vector<Case> cases = {
      {deepName("s" + std::to_string(deepFiles), kDepth, "f"), false},
      {deepName("s0", kDepth, "again"), true},
      {"old/older/a.txt", true},
      {deepName("last", room + 1, "f"), false},
      {deepName("last", room, "f"), true},
      {"one-more/f", false},
      {"old/older/b.txt", true},
  };
  for (const auto& c : cases) {
    const auto madeBefore = memory.made().count();
    if (c.lands) {
      EXPECT_NO_THROW(claimFilePath(c.name, base.string(), &memory).publish()) << c.name;
    } else {
      // Refused before its first folder is made: each such name begins with a new one.
      EXPECT_THROW(claimFilePath(c.name, base.string(), &memory), TooManyFolders) << c.name;
      EXPECT_EQ(memory.made().count(), madeBefore) << c.name;
      EXPECT_FALSE(fs::exists(base / c.name.substr(0, c.name.find('/')))) << c.name;
    }
  }
  EXPECT_EQ(memory.made().count(), kMaxFoldersPerSession);

  // The next session counts its own.
  SaveMemory next;
  EXPECT_NO_THROW(claimFilePath("one-more/f", base.string(), &next).publish());
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST(MadeFolders, OnlyTheEmptyFoldersTheSessionMadeAreTakenAway) {
  TempFolder folder;
  const auto base = folder.base();
  fs::create_directories(base / "old" / "empty-before");
  SaveMemory memory;
  const auto claim = [&](const std::string& name) {
    return claimFilePath(name, base.string(), &memory);
  };
  claim("old/new1/new2/kept.txt").publish();
  claim("old/new3/failed.txt");
  claim("gone/deep/er/failed.txt");
  claim("fresh/a/b/failed.txt");
  writeFile(base / "fresh" / "a" / "mine.txt", "the user's");
  claim("moved/failed.txt");
  fs::rename(base / "moved", base / "moved-away");
  fs::create_directory(base / "moved");

  EXPECT_EQ(memory.made().removeEmpty(), 5u);
  EXPECT_EQ(listTree(base),
            (std::set<std::string>{"old", "old/empty-before", "old/new1", "old/new1/new2",
                                   "old/new1/new2/kept.txt", "fresh", "fresh/a",
                                   "fresh/a/mine.txt", "moved", "moved-away"}));
  EXPECT_EQ(memory.made().removeEmpty(), 0u);
}

}  // namespace
}  // namespace skiffline
