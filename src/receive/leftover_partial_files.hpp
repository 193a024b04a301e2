#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include <time.h>

// What a process killed mid-upload (kill -9, a power cut) left behind: partial files
// (claimed_file.hpp), which the next start removes.
namespace skiffline {

// The clean-up looks at this many entries of the destination folder at most, and at most
// kMaxFolderDepth folders deep (as deep as received files go): a huge Downloads folder costs a
// bounded walk.
inline constexpr std::size_t kMaxSweptEntries = 100'000;

struct LeftoverSweep {
  std::size_t removed = 0;
  std::size_t entriesSeen = 0;
  bool complete = true;  // false: stopped, or cut at kMaxSweptEntries
};

// Where the clean-up reads the wall clock: the kernel's coarse clock, which file times come from.
using WallClockReader = timespec (*)();
timespec coarseWallClock();

// Removes the partial files in `folder` and the folders below it, never following a symbolic
// link. This run's own (by the run's id in their names) are left alone, and so are the partial
// files of another process still writing them: those it has locked, and those changed while
// the walk goes on (which it may not have locked yet). A partial file with a change time
// before the walk, or after the clock as read now (the clock was set back since), is left by
// a process that is gone. Stops early when `stop` is requested.
LeftoverSweep removeLeftoverPartialFiles(const std::string& folder, std::stop_token stop = {},
                                         std::size_t maxEntries = kMaxSweptEntries,
                                         WallClockReader now = coarseWallClock);

// removeLeftoverPartialFiles, saying on "Receive" what it removed; for a thread of its own at
// start.
void sweepLeftoverPartialFiles(const std::string& folder, std::stop_token stop);

}  // namespace skiffline
