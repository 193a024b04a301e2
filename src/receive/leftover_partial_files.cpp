#include "receive/leftover_partial_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "receive/claimed_file.hpp"
#include "receive/file_saver.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using OpenFolder = std::unique_ptr<DIR, CloseDir>;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

OpenFolder openFolder(int fd) {
  // Takes ownership of fd: the stream closes it once fdopendir succeeds, and it must be closed by
  // hand when that fails.
  if (fd < 0) return nullptr;
  OpenFolder folder(::fdopendir(fd));
  if (!folder) ::close(fd);
  return folder;
}

// O_NONBLOCK: a FIFO under a partial name must not hang the walk.
bool removeIfLeftover(int folder, const char* name, const timespec& walkBegan,
                      WallClockReader now) {
  if (partialRunIdOf(name) == thisRunsPartialId()) return false;
  const UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat file {};
  if (!fd || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  // File times come from the kernel's coarse clock, as the walk's start does: one made since the
  // walk began lies between the two readings, whatever the clock did before.
  if (!before(file.st_ctim, walkBegan) && !before(now(), file.st_ctim)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != file.st_dev ||
      named.st_ino != file.st_ino)
    return false;
  return ::unlinkat(folder, name, 0) == 0;
}

}  // namespace

timespec coarseWallClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

LeftoverSweep removeLeftoverPartialFiles(const std::string& folder, std::stop_token stop,
                                         std::size_t maxEntries, WallClockReader now) {
  const timespec walkBegan = now();
  LeftoverSweep sweep;
  std::vector<OpenFolder> path;
  if (auto root = openFolder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
    path.push_back(std::move(root));
  while (!path.empty()) {
    if (stop.stop_requested()) {
      sweep.complete = false;
      break;
    }
    DIR* current = path.back().get();
    const dirent* entry = ::readdir(current);
    if (entry == nullptr) {
      path.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++sweep.entriesSeen > maxEntries) {
      sweep.complete = false;
      break;
    }
    const int parent = ::dirfd(current);
    const bool maybeFolder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
    if (maybeFolder && path.size() <= kMaxFolderDepth) {
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      if (auto below = openFolder(::openat(parent, entry->d_name, kFlags))) {
        path.push_back(std::move(below));
        continue;
      }
    }
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (isPartialFileName(name) && removeIfLeftover(parent, entry->d_name, walkBegan, now))
      ++sweep.removed;
  }
  return sweep;
}

void sweepLeftoverPartialFiles(const std::string& folder, std::stop_token stop) {
  try {
    const auto sweep = removeLeftoverPartialFiles(folder, stop);
    if (sweep.removed > 0) {
      log::receive()->info("Removed {} partial {} left by an earlier run in {}", sweep.removed,
                           sweep.removed == 1 ? "file" : "files", logSafe(folder));
    }
    if (!sweep.complete && !stop.stop_requested()) {
      log::receive()->info(
          "Looked for partial files left by an earlier run in the first {} "
          "entries of {} only",
          kMaxSweptEntries, logSafe(folder));
    }
  } catch (...) {
    // Only logging can throw here, and a clean-up that could not say so is no reason to stop.
  }
}

}  // namespace skiffline
