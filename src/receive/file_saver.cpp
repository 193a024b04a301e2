#include "receive/file_saver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "receive/file_naming.hpp"
#include "receive/saver_text.hpp"
#include "receive/sub_folders.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;
using saver::joined;
using saver::quotedName;
using saver::shown;
using saver::systemError;

// Narrowed by the process umask, like any file the user's programs create.
constexpr mode_t kFileMode = 0644;
// A partial name is random; this many taken ones in a row mean something else is wrong.
constexpr int kPartialNameTries = 8;

// ---- Choosing the path ----------------------------------------------------------------

struct DigestedName {
  std::vector<std::string> folders;  // below the base directory, ".." already resolved
  std::string fileName;
};

// Resolves the sender's name lexically, before anything touches the disk, so a name
// that climbs out is refused without creating a single folder.
DigestedName digestName(std::string_view desiredName) {
  if (desiredName.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("File name contains a NUL byte: " + quotedName(desiredName));
  }
  if (desiredName.starts_with('/')) {
    throw std::invalid_argument("File name must not start at the root folder: " +
                                quotedName(desiredName));
  }
  const auto lastSlash = desiredName.rfind('/');
  const bool hasFolders = lastSlash != std::string_view::npos;
  const auto fileName = hasFolders ? desiredName.substr(lastSlash + 1) : desiredName;
  if (fileName.empty() || fileName == "." || fileName == "..") {
    throw std::invalid_argument("Name ends without a file name: " + quotedName(desiredName));
  }

  DigestedName result{{}, safeNameSegment(fileName)};
  // Such a file would be removed at the next start, taken for what a crash left.
  if (isPartialFileName(result.fileName)) result.fileName.front() = '_';
  auto rest = hasFolders ? desiredName.substr(0, lastSlash) : std::string_view{};
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (result.folders.empty()) {
        throw std::invalid_argument("File name leaves the destination folder: " +
                                    quotedName(desiredName));
      }
      result.folders.pop_back();
      continue;
    }
    result.folders.push_back(safeNameSegment(segment));
    if (result.folders.size() > kMaxFolderDepth) {
      throw std::invalid_argument("File name leads through more than " +
                                  std::to_string(kMaxFolderDepth) +
                                  " folders: " + quotedName(desiredName));
    }
  }
  return result;
}

// The key under which a session remembers where the search for a free name goes on.
std::string counterKey(const DigestedName& name) {
  std::string key;
  for (const auto& folder : name.folders) key.append(folder).push_back('/');
  return key + name.fileName;
}

UniqueFd openBaseDirectory(const std::string& base) {
  // The base directory is ours (the user's Downloads folder), so it may itself be a
  // symbolic link; only what lies below it comes from the sender. It nearly always
  // exists, so it is opened first and created only when missing.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(::open(base.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    std::error_code error;
    fs::create_directories(base, error);
    if (error) throw std::system_error(error, "Could not create folder " + shown(base));
    fd = UniqueFd(::open(base.c_str(), kFlags));
  }
  if (!fd) {
    const int openError = errno;
    throw systemError(openError, "Could not open folder " + shown(base));
  }
  return fd;
}

// What the file system takes for one name, in bytes.
std::size_t nameLimitOf(int folder) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? std::min<std::size_t>(static_cast<std::size_t>(limit), NAME_MAX) : NAME_MAX;
}

// Walking relative to descriptors could build paths longer than the system accepts for a
// whole path; such a path could not be shown or opened by the user's programs.
void checkPathLength(const std::string& path) {
  if (path.size() >= PATH_MAX) throw systemError(ENAMETOOLONG, "Could not use " + shown(path));
}

// The first of the names a.txt, a-2.txt, a-3.txt, ... (from the session's counter for this
// name on) at which nothing is, not even a dangling symbolic link.
std::int64_t firstFreeCount(const DigestedName& name, int folder, const std::string& folderPath,
                            std::size_t nameLimit, SaveMemory* memory) {
  const std::string key = memory != nullptr ? counterKey(name) : std::string();
  for (std::int64_t n = memory != nullptr ? memory->counter(key) : 1; n <= kMaxNameCandidates;
       ++n) {
    const auto candidate = numberedName(name.fileName, n, nameLimit);
    checkPathLength(joined(folderPath, candidate));
    struct stat taken {};
    if (::fstatat(folder, candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const int error = errno;
    if (error != ENOENT) throw systemError(error, "Could not look at " + shown(candidate));
    if (memory != nullptr) memory->claimed(key, n);
    return n;
  }
  throw std::runtime_error("Could not find a free name for " + quotedName(name.fileName) + " in " +
                           shown(folderPath));
}

// Creates the file to be written under a new partial name in `folder`. O_EXCL|O_NOFOLLOW: only
// where nothing is, not even a link.
ClaimedFile createPartial(std::shared_ptr<const UniqueFd> folder, FinalName finalName) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < kPartialNameTries; ++attempt) {
    auto partialName = newPartialFileName();
    UniqueFd fd(::openat(folder->get(), partialName.c_str(), kFlags, kFileMode));
    if (fd) return {std::move(folder), std::move(partialName), std::move(fd), std::move(finalName)};
    if (errno != EEXIST) {
      const int error = errno;
      throw systemError(error, "Could not create a file in " + shown(finalName.folderPath));
    }
  }
  throw systemError(EEXIST, "Could not create a file in " + shown(finalName.folderPath));
}

// Cuts the name's folders to what the file system takes; throws when the file's path under
// the base directory would still be longer than the system accepts.
void fitName(DigestedName& name, std::string_view baseDirectory, std::size_t nameLimit) {
  // Folders keep what fits; two long names that begin alike share one, which is no loss.
  for (auto& segment : name.folders) segment = std::string(cutUtf8(segment, nameLimit));
  std::string fullPath(baseDirectory);
  for (const auto& segment : name.folders) fullPath = joined(fullPath, segment);
  checkPathLength(joined(fullPath, numberedName(name.fileName, 1, nameLimit)));
}

// The folder a name leads to, walked to from the base directory and made where missing.
SaveMemory::Folder walkToFolder(DigestedName& name, const saver::FolderMaking& making) {
  const auto baseDirectory = making.baseDirectory;
  std::string folderPath(baseDirectory);
  UniqueFd folder = openBaseDirectory(folderPath);
  const auto nameLimit = nameLimitOf(folder.get());
  fitName(name, baseDirectory, nameLimit);

  saver::FoldersSetAside setAside(making.made);
  std::string relative;
  for (std::size_t i = 0; i < name.folders.size(); ++i) {
    const auto& segment = name.folders[i];
    const auto parentLength = folderPath.size();
    folderPath = joined(folderPath, segment);
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
    auto next = saver::openSubFolder(folder.get(), segment, folderPath);
    if (!next) {
      // Below a folder that is missing, every one is: all are counted before the first is made.
      if (!setAside.taken()) {
        setAside.take(name.folders.size() - i, folder.get(), folderPath.substr(0, parentLength),
                      making);
      }
      next = saver::makeSubFolder(folder.get(), segment, folderPath, relative, making, setAside);
    }
    folder = std::move(next);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) {
    const int error = errno;
    throw systemError(error, "Could not open folder " + shown(folderPath));
  }
  return {.fd = std::make_shared<const UniqueFd>(std::move(folder)),
          .path = std::move(folderPath),
          .nameLimit = nameLimit,
          .device = info.st_dev,
          .inode = info.st_ino};
}

// Whether a kept folder's path still leads to it. One look at the whole path: where it leads
// elsewhere (the folder moved away, removed, or replaced, by a link too), the caller walks.
bool stillThere(const SaveMemory::Folder& folder) {
  struct stat info {};
  return ::stat(folder.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_dev == folder.device && info.st_ino == folder.inode;
}

ClaimedFile claimIn(const SaveMemory::Folder& folder, DigestedName name, SaveMemory* memory,
                    RoomNeeded room) {
  requireRoom(folder.fd->get(), room.bytes, room.otherInodes + 1, folder.path);
  const auto count = firstFreeCount(name, folder.fd->get(), folder.path, folder.nameLimit, memory);
  return createPartial(folder.fd, FinalName{.folderPath = folder.path,
                                            .fileName = std::move(name.fileName),
                                            .count = count,
                                            .maxBytes = folder.nameLimit});
}

// Where a name's folder is kept: the base directory and the folders as the sender named them.
std::string folderKey(std::string_view baseDirectory, const DigestedName& name) {
  std::string key(baseDirectory);
  for (const auto& segment : name.folders) key.append("/").append(segment);
  return key;
}

}  // namespace

std::int64_t SaveMemory::counter(const std::string& key) const {
  const std::lock_guard locked(_lock);
  const auto found = _counters.find(key);
  return found == _counters.end() ? 1 : std::max<std::int64_t>(found->second, 1);
}

void SaveMemory::claimed(const std::string& key, std::int64_t count) {
  const std::lock_guard locked(_lock);
  // A name that was free at once needs no counter: its next claim tries one taken name more,
  // and a session of 100,000 different names holds no entry for each.
  if (count <= 1) return;
  auto& next = _counters[key];
  next = std::max(next, count + 1);
}

std::optional<SaveMemory::Folder> SaveMemory::folder(const std::string& key) {
  const std::lock_guard locked(_lock);
  const auto found = std::find_if(_folders.begin(), _folders.end(),
                                  [&](const auto& kept) { return kept.first == key; });
  if (found == _folders.end()) return std::nullopt;
  // The latest used goes last, so that the one closed when another is kept is the one used
  // longest ago.
  std::rotate(found, std::next(found), _folders.end());
  return _folders.back().second;
}

void SaveMemory::keep(std::string key, Folder folder) {
  const std::lock_guard locked(_lock);
  std::erase_if(_folders, [&](const auto& kept) { return kept.first == key; });
  if (_folders.size() >= kFoldersKept) _folders.erase(_folders.begin());
  _folders.emplace_back(std::move(key), std::move(folder));
}

void SaveMemory::forget(const std::string& key) {
  const std::lock_guard locked(_lock);
  std::erase_if(_folders, [&](const auto& kept) { return kept.first == key; });
}

ClaimedFile claimFilePath(std::string_view desiredName, std::string_view baseDirectory,
                          SaveMemory* memory, RoomNeeded room) {
  auto name = digestName(desiredName);
  if (baseDirectory.empty() || baseDirectory.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("Invalid destination folder: " + quotedName(baseDirectory));
  }
  const saver::FolderMaking making{.baseDirectory = baseDirectory,
                                   .otherInodes = room.otherInodes,
                                   .made = memory != nullptr ? &memory->made() : nullptr};
  if (memory == nullptr) {
    auto folder = walkToFolder(name, making);
    return claimIn(folder, std::move(name), nullptr, room);
  }

  auto key = folderKey(baseDirectory, name);
  const auto kept = memory->folder(key);
  if (kept && stillThere(*kept)) {
    fitName(name, baseDirectory, kept->nameLimit);
    return claimIn(*kept, std::move(name), memory, room);
  }
  auto folder = walkToFolder(name, making);
  memory->keep(std::move(key), folder);
  return claimIn(folder, std::move(name), memory, room);
}

namespace {

// ---- Writing ----------------------------------------------------------------------------

// A big file's chunks are written synchronously on the event loop thread, on purpose: a write
// to a local disk returns in microseconds (it only copies into the page cache), and doing it
// inline spares a thread hop per chunk. The price is that a stalling disk (say, a network
// mount as the destination) would stall the loop with it. A small file is different: its
// open, write, rename and close cost more than its bytes, and they all go to a worker in one
// hop (saveWholeFile).
void writeAll(int fd, const std::byte* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw systemError(error, "Could not write to " + shown(path));
    }
    if (written == 0)
      throw std::runtime_error("Could not write to " + shown(path) + ": no progress");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// How much of the body the next read may bring: a buffer's worth, and near the end no more
// than one byte past the announced size, which is all it takes to tell a longer body.
std::size_t roomFor(std::uint64_t left) {
  return left >= kSaveBufferSize ? kSaveBufferSize : static_cast<std::size_t>(left) + 1;
}

}  // namespace

boost::asio::awaitable<std::string> saveFile(ClaimedFile file, std::uint64_t announcedSize,
                                             std::function<void(std::uint64_t)> onProgress,
                                             ReadSome body) {
  using Clock = std::chrono::steady_clock;
  if (!file.isOpen())
    throw std::invalid_argument("Could not write " + shown(file.path()) + ": not open");
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kSaveBufferSize);
  // The first bytes are reported as they come: whoever follows the upload sees it begin even
  // when it then stalls. After that, at most once per interval.
  auto stopwatch = Clock::now() - kProgressInterval;
  std::uint64_t count = 0;
  for (;;) {
    const auto room = roomFor(announcedSize - count);
    const std::size_t size = co_await body(boost::asio::buffer(buffer.get(), room));
    if (size == 0) break;
    if (size > room) throw std::logic_error("Body reader overran the buffer");
    if (size > announcedSize - count) throw std::runtime_error(std::string(kLargerThanAnnounced));
    writeAll(file.fd(), buffer.get(), size, file.path());
    count += size;
    if (const auto now = Clock::now(); now - stopwatch >= kProgressInterval) {
      stopwatch = now;
      if (onProgress) onProgress(count);
    }
  }
  if (count < announcedSize) throw std::runtime_error(std::string(kSmallerThanAnnounced));
  auto path = file.publish();
  if (onProgress) onProgress(count);
  co_return path;
}

boost::asio::awaitable<WholeBody> readWholeBody(std::uint64_t announcedSize, ReadSome body) {
  if (announcedSize > kWholeBodyLimit) throw std::logic_error("Body too large to read whole");
  // One byte more than announced is room enough to tell a longer body.
  const auto room = static_cast<std::size_t>(announcedSize) + 1;
  WholeBody whole{std::make_unique_for_overwrite<char[]>(room), 0};
  for (;;) {
    const std::size_t size =
        co_await body(boost::asio::buffer(whole.bytes.get() + whole.size, room - whole.size));
    if (size == 0) break;
    if (size > room - whole.size) throw std::logic_error("Body reader overran the buffer");
    whole.size += size;
    if (whole.size > announcedSize) throw std::runtime_error(std::string(kLargerThanAnnounced));
  }
  if (whole.size < announcedSize) throw std::runtime_error(std::string(kSmallerThanAnnounced));
  co_return whole;
}

std::string saveWholeFile(std::string_view desiredName, std::string_view baseDirectory,
                          const std::shared_ptr<SaveMemory>& memory, RoomNeeded room,
                          std::string_view body, std::string& planned) {
  auto file = claimFilePath(desiredName, baseDirectory, memory.get(), room);
  planned = file.path();
  writeAll(file.fd(), reinterpret_cast<const std::byte*>(body.data()), body.size(), file.path());
  return file.publish();
}

}  // namespace skiffline
