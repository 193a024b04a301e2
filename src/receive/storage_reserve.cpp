#include "receive/storage_reserve.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "receive/saver_text.hpp"

namespace skiffline {
namespace {

bool leavesReserve(std::uint64_t total, std::uint64_t available, std::uint64_t needed,
                   std::uint64_t percent, std::uint64_t floor) {
  const auto reserve = std::min(total / 100 * percent, floor);
  return needed <= available && available - needed >= reserve;
}

}  // namespace

bool leavesEnoughFreeSpace(std::uint64_t total, std::uint64_t available, std::uint64_t needed) {
  return leavesReserve(total, available, needed, kFreeSpacePercent, kMinFreeBytes);
}

bool leavesEnoughInodes(std::uint64_t total, std::uint64_t available, std::uint64_t needed) {
  return total == 0 || leavesReserve(total, available, needed, kFreeInodesPercent, kMinFreeInodes);
}

void requireRoom(int folder, std::uint64_t bytes, std::uint64_t inodes,
                 const std::string& folderPath) {
  struct statvfs space {};
  if (::fstatvfs(folder, &space) != 0) {
    const int error = errno;
    throw saver::systemError(error, "Could not find the free space of " + saver::shown(folderPath));
  }
  const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
  if (bytes > 0 && !leavesEnoughFreeSpace(space.f_blocks * unit, space.f_bavail * unit, bytes))
    throw NotEnoughFreeSpace();
  // f_favail: what an unprivileged program may still use, as f_bavail is for bytes.
  if (!leavesEnoughInodes(space.f_files, space.f_favail, inodes)) throw NotEnoughFreeSpace();
}

}  // namespace skiffline
