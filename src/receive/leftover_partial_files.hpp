#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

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

// Removes the partial files in `folder` and the folders below it, never following a symbolic
// link. A partial file changed since the walk began (this run's own), or locked by a process
// still writing it, is left alone. Stops early when `stop` is requested.
LeftoverSweep removeLeftoverPartialFiles(const std::string& folder, std::stop_token stop = {},
                                         std::size_t maxEntries = kMaxSweptEntries);

// removeLeftoverPartialFiles, saying on "Receive" what it removed; for a thread of its own at
// start.
void sweepLeftoverPartialFiles(const std::string& folder, std::stop_token stop);

}  // namespace skiffline
