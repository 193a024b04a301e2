// The clean-up at start: partial files a killed process left are removed, below every folder a
// received file can be in; nothing else is, nothing is followed out of the folder, and a
// partial file another process still writes is left alone.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receive/claimed_file.hpp"
#include "receive/file_saver.hpp"
#include "receive/leftover_partial_files.hpp"
#include "temp_folder.hpp"
#include "util/unique_fd.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::writeFile;

std::string partialName(char letter) {
  return std::string(kPartialPrefix) + std::string(kPartialRandomLength, letter) +
         std::string(kPartialSuffix);
}

// Every entry below `folder`, links not followed and named as themselves.
std::set<std::string> entriesIn(const fs::path& folder) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    entries.insert(entry.path().lexically_relative(folder).string());
  return entries;
}

// File times have the kernel's coarse resolution: what the test made must be older than the
// clean-up's start, as a crashed run's files are.
void letTheClockTick() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(LeftoverPartialFiles, RemovesOnlyPartialFilesNoProcessHolds) {
  TempFolder folder;
  const auto base = folder.base();
  fs::create_directories(base / "sub" / "deeper");
  writeFile(base / partialName('A'), "left by a crash");
  writeFile(base / "sub" / "deeper" / partialName('B'), "left by a crash");
  writeFile(base / partialName('C'), "still being written");
  writeFile(base / "keep.txt", "kept");
  writeFile(base / ".skiffline-short.part", "not our name");
  writeFile(base / "_skiffline-AAAAAAAAAAAAAAAA.part", "a sender's file");
  writeFile(folder.outside() / "victim.txt", "precious");
  fs::create_symlink(folder.outside() / "victim.txt", base / partialName('D'));
  ASSERT_EQ(::mkfifo((base / partialName('E')).c_str(), 0600), 0);
  fs::create_directory(base / partialName('F'));
  writeFile(folder.outside() / partialName('G'), "outside");
  fs::create_directory_symlink(folder.outside(), base / "link");
  const UniqueFd writer(::open((base / partialName('C')).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
  letTheClockTick();

  const auto sweep = removeLeftoverPartialFiles(base.string());

  EXPECT_EQ(sweep.removed, 2u);
  EXPECT_TRUE(sweep.complete);
  EXPECT_EQ(entriesIn(base),
            (std::set<std::string>{"sub", "sub/deeper", partialName('C'), "keep.txt",
                                   ".skiffline-short.part", "_skiffline-AAAAAAAAAAAAAAAA.part",
                                   partialName('D'), partialName('E'), partialName('F'), "link"}));
  EXPECT_EQ(entriesIn(folder.outside()), (std::set<std::string>{"victim.txt", partialName('G')}));
}

std::string partialOfRun(const std::string& run, char letter) {
  return std::string(kPartialPrefix) + run + "-" + std::string(kPartialRandomLength, letter) +
         std::string(kPartialSuffix);
}

timespec shifted(time_t seconds) {
  auto now = coarseWallClock();
  now.tv_sec += seconds;
  return now;
}
// The clock was set back an hour after the run that left its partial files crashed.
timespec anHourBehind() {
  return shifted(-3600);
}
// The walk began a while ago and goes on a while after now: whatever was made just now was
// made while it went on, as by another process writing into the same folder.
int walkReadings = 0;
timespec aroundNow() {
  return shifted(walkReadings++ == 0 ? -10 : 10);
}

TEST(LeftoverPartialFiles, ThisRunsOwnAreToldByTheirNameWhateverTheClockDid) {
  struct Case {
    const char* what;
    WallClockReader clock;
    std::set<std::string> kept;
  };
  const auto own = partialOfRun(thisRunsPartialId(), 'A');
  const auto crashed = partialOfRun("0therRun", 'B');
  const auto earlier = partialName('C');
  ASSERT_NE(thisRunsPartialId(), "0therRun");
  const std::vector<Case> cases = {
      {"the clock as it was", coarseWallClock, {own}},
      {"the clock set back since", anHourBehind, {own}},
      {"made while the walk went on", aroundNow, {own, crashed, earlier}},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    for (const auto& name : {own, crashed, earlier}) writeFile(folder.base() / name, "partial");
    letTheClockTick();
    walkReadings = 0;

    removeLeftoverPartialFiles(folder.base().string(), {}, kMaxSweptEntries, c.clock);
    EXPECT_EQ(entriesIn(folder.base()), c.kept) << c.what;
  }
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(LeftoverPartialFiles, PartialNamesCarryTheRunsId) {
  const auto made = newPartialFileName();
  EXPECT_TRUE(isPartialFileName(made));
  EXPECT_EQ(partialRunIdOf(made), thisRunsPartialId());
  EXPECT_EQ(thisRunsPartialId().size(), kPartialRunIdLength);
  EXPECT_NE(newPartialFileName(), made);
  struct Case {
    std::string name;
    bool partial;
    std::string run;
  };
  const std::vector<Case> cases = {
      {partialOfRun("Ab3dE6g8", 'x'), true, "Ab3dE6g8"},
      {partialName('x'), true, ""},
      {partialOfRun("Ab3dE6g", 'x'), false, ""},
      {partialOfRun("Ab3dE6g8", 'x').replace(kPartialPrefix.size() + 8, 1, "_"), false, ""},
      {partialOfRun("Ab3-E6g8", 'x'), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPartialFileName(c.name), c.partial) << c.name;
    EXPECT_EQ(partialRunIdOf(c.name), c.run) << c.name;
  }
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST(LeftoverPartialFiles, WalkIsBoundedAndStopsWhenAsked) {
  TempFolder folder;
  for (int i = 0; i < 10; ++i) writeFile(folder.base() / ("file-" + std::to_string(i)), "x");
  writeFile(folder.base() / partialName('A'), "x");
  letTheClockTick();

  const auto bounded = removeLeftoverPartialFiles(folder.base().string(), {}, 3);
  EXPECT_FALSE(bounded.complete);
  EXPECT_EQ(bounded.entriesSeen, 4u);

  std::stop_source stop;
  stop.request_stop();
  const auto stopped = removeLeftoverPartialFiles(folder.base().string(), stop.get_token());
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(stopped.removed, 0u);

  const auto missing = removeLeftoverPartialFiles((folder.root() / "missing").string());
  EXPECT_TRUE(missing.complete);
  EXPECT_EQ(missing.entriesSeen, 0u);
}

TEST(LeftoverPartialFiles, GoesAsDeepAsReceivedFilesGo) {
  TempFolder folder;
  fs::path deepest = folder.base();
  for (std::size_t i = 0; i < kMaxFolderDepth; ++i) deepest /= "d";
  fs::create_directories(deepest / "d");
  writeFile(deepest / partialName('A'), "deepest a file can be");
  writeFile(deepest / "d" / partialName('B'), "deeper than any received file");
  letTheClockTick();

  EXPECT_EQ(removeLeftoverPartialFiles(folder.base().string()).removed, 1u);
  EXPECT_FALSE(fs::exists(deepest / partialName('A')));
  EXPECT_TRUE(fs::exists(deepest / "d" / partialName('B')));
}

}  // namespace
}  // namespace skiffline
