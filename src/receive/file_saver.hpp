#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "receive/claimed_file.hpp"
#include "receive/made_folders.hpp"
#include "receive/storage_reserve.hpp"
#include "util/keyed_hash.hpp"
#include "util/unique_fd.hpp"

// Writing received files: choosing a free path under the destination folder, then
// streaming a request body into it.
namespace skiffline {

// Pulls the next bytes of a body into the given buffer and returns how many it put
// there; 0 means the body has ended. Throws when the body breaks off. The receive
// controller adapts the HTTP request body to this.
using ReadSome = std::function<boost::asio::awaitable<std::size_t>(boost::asio::mutable_buffer)>;

// One buffer per upload, allocated once per call: a multi-GiB body is written in the
// same memory as a tiny one.
inline constexpr std::size_t kSaveBufferSize = 256 * 1024;
// Progress is reported at most this often while a body streams in, and once at the end.
inline constexpr std::chrono::milliseconds kProgressInterval{100};
// Sub-folders one file name may lead through; deeper names fail.
inline constexpr std::size_t kMaxFolderDepth = 64;
// Why a body that is not the size its sender announced fails.
inline constexpr std::string_view kLargerThanAnnounced = "File is larger than announced";
inline constexpr std::string_view kSmallerThanAnnounced = "File is smaller than announced";

// What the saves of one session remember from one file to the next. Small files are saved on
// worker threads side by side, so every step takes a lock of its own (none is held across a
// system call):
// - where the search for a free name goes on, per folder and wanted name: the counter after the
//   last one claimed, so its thousandth "a.txt" tries "a-1000.txt" first instead of trying every
//   name before it again (kept only for names that were taken once). Two saves of one name
//   at once may both try the same count; the move into place, which never replaces a file,
//   then sends the second one on to the next;
// - the folders its latest files went into, open, so that the next file into one of them is not
//   walked to from the base folder again (an open, a make, an open and a close per file). They
//   were reached by that same walk, which enters no link, and one is used again only while its
//   path still leads to it: a folder removed, moved away or replaced meanwhile is walked to,
//   and made, again, so files never follow a folder out of the destination;
// - the folders it made (MadeFolders): how many more it may make, and which to take away again.
class SaveMemory {
 public:
  // An open folder, and what was found out about it when it was reached.
  struct Folder {
    std::shared_ptr<const UniqueFd> fd;
    std::string path;       // for the answers and the log
    std::size_t nameLimit;  // the longest name its file system takes
    dev_t device;
    ino_t inode;
  };
  static constexpr std::size_t kFoldersKept = 8;

  // Where the search for a free `key` begins (1 for a name not claimed before), and where the
  // next one begins once `count` was found free.
  [[nodiscard]] std::int64_t counter(const std::string& key) const;
  void claimed(const std::string& key, std::int64_t count);

  // The folder reached through `key` (the base directory and the folders of a name), if kept.
  [[nodiscard]] std::optional<Folder> folder(const std::string& key);
  // Keeps `folder` under `key`, closing the one used longest ago when kFoldersKept are kept.
  void keep(std::string key, Folder folder);
  void forget(const std::string& key);

  MadeFolders& made() { return _made; }

 private:
  MadeFolders _made;
  mutable std::mutex _lock;
  TextMap<std::int64_t> _counters;  // keyed by a peer's names
  std::vector<std::pair<std::string, Folder>> _folders;  // the latest used last
};

// Turns a sender's desired name ("photos/2024/a.jpg") into a path under baseDirectory:
// creates the sub-folders (and a missing base directory) with parents, then chooses the first
// free name (a.jpg, a-2.jpg, a-3.jpg, ...) and creates the file to be written under a partial
// name beside it (ClaimedFile). Each segment of the name is made safe (safeNameSegment:
// composed form, no controls, no leading '-') and shortened to what the file system allows
// (numberedName); a file name the clean-up at start would take for a partial one gets a '_'
// for its leading '.'. With `memory`, the search for a
// free name goes on where the last claim of the same name left off, and a folder kept open is
// used without walking to it again, and the folders it makes are counted and recorded: a name
// that needs more folders than the session may still make throws TooManyFolders before any is
// made. With `room.bytes`, the file system must keep enough free after that many more bytes
// (leavesEnoughFreeSpace), or NotEnoughFreeSpace is thrown before the file is made. The same
// for its inodes, always: the file and the folders it needs, on top of `room.otherInodes`
// (leavesEnoughInodes); refused before the first folder is made.
//
// Throws (with a readable what()) when the name would leave baseDirectory (starts at
// "/", or its ".." segments climb out), holds a NUL byte, names no file (empty, "." or
// ".." as the last segment, trailing "/"), leads through more than kMaxFolderDepth folders,
// makes a path longer than the system takes, when a sub-folder is an existing non-folder or a
// symbolic link, or on any other system error.
ClaimedFile claimFilePath(std::string_view desiredName, std::string_view baseDirectory,
                          SaveMemory* memory = nullptr, RoomNeeded room = {});

// Streams body into a file claimFilePath claimed and, once the body has ended, publishes it
// under its final name, whose path it returns. The body must bring exactly `announcedSize`
// bytes: a longer one fails at the first byte past it (kLargerThanAnnounced), a shorter one at
// its end (kSmallerThanAnnounced). onProgress (may be empty) receives the running byte count
// at most once per kProgressInterval and once more after the file was closed. On any failure
// (reading the body, the size, writing, closing, the file removed meanwhile) the file is
// closed and removed from the folder it was made in, and the first error is rethrown; a
// failing clean-up is logged on "FileSaver" at warning level.
boost::asio::awaitable<std::string> saveFile(ClaimedFile file, std::uint64_t announcedSize,
                                             std::function<void(std::uint64_t)> onProgress,
                                             ReadSome body);

// A file whose body fits one save buffer is read whole before anything touches the disk
// (readWholeBody, same size rules as saveFile), and then claimed, written and published in one
// go (saveWholeFile), which needs nothing of the event loop: it may run on a worker thread.
inline constexpr std::size_t kWholeBodyLimit = kSaveBufferSize;
struct WholeBody {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  [[nodiscard]] std::string_view text() const { return {bytes.get(), size}; }
};
boost::asio::awaitable<WholeBody> readWholeBody(std::uint64_t announcedSize, ReadSome body);
// claimFilePath, then `body` into the file, then publish. `planned` gets the claimed path as
// soon as there is one (for the log, also when the write then fails). Returns the final path.
std::string saveWholeFile(std::string_view desiredName, std::string_view baseDirectory,
                          const std::shared_ptr<SaveMemory>& memory, RoomNeeded room,
                          std::string_view body, std::string& planned);

}  // namespace skiffline
