#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// What received files must leave free of the file system they land on: bytes, and inodes
// (every file and folder takes one, whatever its size), for the user's other programs.
namespace skiffline {

// A file is refused when it would leave less than this share of its file system free, or
// kMinFreeBytes, whichever is less.
inline constexpr std::uint64_t kFreeSpacePercent = 1;
inline constexpr std::uint64_t kMinFreeBytes = 256ULL * 1024 * 1024;
// A file or folder is refused when it would leave fewer inodes free than this share of the file
// system's, or kMinFreeInodes, whichever is less. Empty files under deep folders use up the
// inodes of a file system long before its bytes.
inline constexpr std::uint64_t kFreeInodesPercent = 10;
inline constexpr std::uint64_t kMinFreeInodes = 10'000;

inline constexpr std::string_view kNotEnoughFreeSpace = "Not enough free space";

// A file refused before anything of it is made: the file system would be (nearly) full, or the
// session made as many folders as it may.
class NotEnoughFreeSpace : public std::runtime_error {
 public:
  NotEnoughFreeSpace() : std::runtime_error(std::string(kNotEnoughFreeSpace)) {}

 protected:
  explicit NotEnoughFreeSpace(const std::string& why) : std::runtime_error(why) {}
};

inline constexpr std::string_view kTooManyFolders = "Too many new folders for one transfer";

// A file refused because the folders it needs would take its session past the folders one
// session may make (kMaxFoldersPerSession).
class TooManyFolders : public NotEnoughFreeSpace {
 public:
  TooManyFolders() : NotEnoughFreeSpace(std::string(kTooManyFolders)) {}
};

// What a file about to be made must find free besides its own inode: the bytes it and the other
// uploads under way will still write, and the inodes those others will still take.
struct RoomNeeded {
  // Implicit: most callers only have bytes to tell.
  RoomNeeded(std::uint64_t bytesNeeded = 0, std::uint64_t inodesOfOthers = 0)  // NOLINT
      : bytes(bytesNeeded), otherInodes(inodesOfOthers) {}
  std::uint64_t bytes;
  std::uint64_t otherInodes;
};

// Whether `needed` more bytes leave enough free of a file system of `total` bytes of which
// `available` are free (see kFreeSpacePercent).
bool leavesEnoughFreeSpace(std::uint64_t total, std::uint64_t available, std::uint64_t needed);
// The same for inodes (kFreeInodesPercent). A file system that reports no inodes at all has no
// such limit (tmpfs without one, some network file systems): anything leaves enough.
bool leavesEnoughInodes(std::uint64_t total, std::uint64_t available, std::uint64_t needed);

// Throws NotEnoughFreeSpace unless the file system of the open folder keeps its reserves after
// `bytes` more bytes (checked only when there are some) and `inodes` more inodes.
void requireRoom(int folder, std::uint64_t bytes, std::uint64_t inodes,
                 const std::string& folderPath);

}  // namespace skiffline
