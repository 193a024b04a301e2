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

#include "receive/file_path_helper.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

// Both are narrowed by the process umask, like any file the user's programs create.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
// Error texts show the sender's name; a hostile one can be kilobytes long or carry
// control bytes, and the text ends up in a log line and in a JSON answer.
constexpr std::size_t kMaxShownLength = 160;

std::string shown(std::string_view text) {
  if (text.size() <= kMaxShownLength) return logSafe(text);
  // Cut between characters, never inside a UTF-8 sequence: the text may become JSON.
  const auto isContinuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
  };
  auto headEnd = kMaxShownLength / 2;
  while (headEnd > 0 && isContinuation(headEnd)) --headEnd;
  auto tailStart = text.size() - kMaxShownLength / 2;
  while (tailStart < text.size() && isContinuation(tailStart)) ++tailStart;
  return logSafe(text.substr(0, headEnd)) + "..." + logSafe(text.substr(tailStart));
}

std::string quoted(std::string_view name) {
  return "\"" + shown(name) + "\"";
}

std::system_error systemError(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

// ---- Choosing the path ----------------------------------------------------------------

struct DigestedName {
  std::vector<std::string> folders;  // below the base directory, ".." already resolved
  std::string fileName;
};

// Resolves the sender's name lexically, before anything touches the disk, so a name
// that climbs out is refused without creating a single folder.
DigestedName digestName(std::string_view desiredName) {
  if (desiredName.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("File name contains a NUL byte: " + quoted(desiredName));
  }
  if (desiredName.starts_with('/')) {
    throw std::invalid_argument("File name must not start at the root folder: " +
                                quoted(desiredName));
  }
  const auto lastSlash = desiredName.rfind('/');
  const bool hasFolders = lastSlash != std::string_view::npos;
  const auto fileName = hasFolders ? desiredName.substr(lastSlash + 1) : desiredName;
  if (fileName.empty() || fileName == "." || fileName == "..") {
    throw std::invalid_argument("Name ends without a file name: " + quoted(desiredName));
  }

  DigestedName result{{}, std::string(fileName)};
  auto rest = hasFolders ? desiredName.substr(0, lastSlash) : std::string_view{};
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (result.folders.empty()) {
        throw std::invalid_argument("File name leaves the destination folder: " +
                                    quoted(desiredName));
      }
      result.folders.pop_back();
      continue;
    }
    result.folders.emplace_back(segment);
    if (result.folders.size() > kMaxFolderDepth) {
      throw std::invalid_argument("File name leads through more than " +
                                  std::to_string(kMaxFolderDepth) +
                                  " folders: " + quoted(desiredName));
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

// Paths of received files are only ever joined, never taken apart, so they stay plain text:
// what fs::path's `/` makes of these names (relative, no empty segment), without splitting
// the whole path into components at every step of every upload.
std::string joined(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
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

// Creates (if missing) and opens one sub-folder relative to its parent's descriptor. A
// symbolic link is never entered, so nothing below the base directory can lead the
// file out of it, whatever links lie there.
UniqueFd enterFolder(int parent, const std::string& name, const std::string& path) {
  if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    const int error = errno;
    throw systemError(error, "Could not create folder " + shown(path));
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int error = errno;
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) {
      throw std::runtime_error("Could not use folder " + shown(path) +
                               ": it is a symbolic link, which is not followed");
    }
    if (!S_ISDIR(info.st_mode)) {
      throw std::runtime_error("Could not use folder " + shown(path) +
                               ": a file that is not a folder is in the way");
    }
  }
  throw systemError(error, "Could not open folder " + shown(path));
}

// Walking relative to descriptors could build paths longer than the system accepts
// for a whole path; the writer opens the file by its path later, so refuse those here.
void checkPathLength(const std::string& path) {
  if (path.size() >= PATH_MAX) throw systemError(ENAMETOOLONG, "Could not use " + shown(path));
}

constexpr int kClaimFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Tries the names a.txt, a-2.txt, a-3.txt, ... in `folder`, from the session's counter for
// this name on; the first file it creates is the claim.
ClaimedFile claimFirstFree(const DigestedName& name, UniqueFd folder, const std::string& folderPath,
                           std::string_view desiredName, NameCounters* counters) {
  std::int64_t* next = nullptr;
  if (counters != nullptr) next = &(*counters)[counterKey(name)];
  // Creating the file only if nothing is there is both the test and the claim, so two
  // uploads of the same name never share a path. O_NOFOLLOW|O_EXCL also treats any
  // symbolic link, even a dangling one, as taken.
  for (std::int64_t n = next != nullptr ? std::max<std::int64_t>(*next, 1) : 1;
       n <= kMaxNameCandidates; ++n) {
    auto candidate = n == 1 ? name.fileName : FilePathStringExt::withCount(name.fileName, n);
    auto path = joined(folderPath, candidate);
    checkPathLength(path);
    UniqueFd claimed(::openat(folder.get(), candidate.c_str(), kClaimFlags, kFileMode));
    if (claimed) {
      if (next != nullptr) *next = n + 1;
      return {std::move(path), std::move(claimed), std::move(folder), std::move(candidate)};
    }
    const int error = errno;
    if (error != EEXIST) throw systemError(error, "Could not create file " + shown(path));
  }
  throw std::runtime_error("Could not find a free name for " + quoted(desiredName) + " in " +
                           shown(folderPath));
}

}  // namespace

ClaimedFile claimFilePath(std::string_view desiredName, std::string_view baseDirectory,
                          NameCounters* counters) {
  const auto name = digestName(desiredName);
  if (baseDirectory.empty() || baseDirectory.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("Invalid destination folder: " + quoted(baseDirectory));
  }
  std::string folderPath(baseDirectory);
  for (const auto& segment : name.folders) folderPath = joined(folderPath, segment);
  checkPathLength(joined(folderPath, name.fileName));

  folderPath = baseDirectory;
  UniqueFd folder = openBaseDirectory(folderPath);
  for (const auto& segment : name.folders) {
    folderPath = joined(folderPath, segment);
    folder = enterFolder(folder.get(), segment, folderPath);
  }
  return claimFirstFree(name, std::move(folder), folderPath, desiredName, counters);
}

std::string digestFilePathAndPrepareDirectory(std::string_view desiredName,
                                              std::string_view baseDirectory) {
  return claimFilePath(desiredName, baseDirectory).path;
}

namespace {

// ---- Writing ----------------------------------------------------------------------------

// Owns the file while it is written. Unless it was closed and kept, it is closed and
// deleted when the writing ends any other way: an error, or the coroutine destroyed at a
// wait when its event loop shuts down. Clean-up failures are logged, never thrown, so the
// error that stopped the writing is the one the caller sees.
class FileBeingWritten {
 public:
  explicit FileBeingWritten(ClaimedFile file) : _file(std::move(file)) {}
  FileBeingWritten(const FileBeingWritten&) = delete;
  FileBeingWritten& operator=(const FileBeingWritten&) = delete;
  ~FileBeingWritten() { discardUnlessKept(); }

  int fd() const noexcept { return _file.fd.get(); }
  const std::string& path() const noexcept { return _file.path; }

  void closeAndKeep() {
    // A folder removed under a running upload takes the file's name with it while the
    // writes go on into a nameless inode; keeping that would report a file that is not there.
    struct stat status {};
    if (::fstat(fd(), &status) == 0 && status.st_nlink == 0) {
      throw std::runtime_error("Could not keep " + shown(path()) +
                               ": it was removed while it was written");
    }
    if (const int error = _file.fd.close(); error != 0) {
      throw systemError(error, "Could not close " + shown(path()));
    }
    _kept = true;
  }

 private:
  void discardUnlessKept() noexcept {
    if (_kept) return;
    try {
      struct stat written {};
      const bool known = ::fstat(fd(), &written) == 0;
      if (const int error = _file.fd.close(); error != 0) {
        log::fileSaver()->warn("Could not close {} after a failed write: {}", path(),
                               std::generic_category().message(error));
      }
      removeFromFolder(known ? &written : nullptr);
    } catch (...) {
      // Logging failed; the first error still reaches the caller.
    }
  }

  // Through the folder the file was made in, and only while its name still leads to the file
  // we wrote: someone may have moved it, or put another file in its place, meanwhile.
  void removeFromFolder(const struct stat* written) {
    if (!_file.folder) return;
    struct stat named {};
    if (::fstatat(_file.folder.get(), _file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) warnNotDeleted(errno);
      return;
    }
    if (written != nullptr &&
        (named.st_dev != written->st_dev || named.st_ino != written->st_ino)) {
      log::fileSaver()->warn("Did not delete {} after a failed write: another file is there now",
                             path());
      return;
    }
    if (::unlinkat(_file.folder.get(), _file.name.c_str(), 0) != 0 && errno != ENOENT)
      warnNotDeleted(errno);
  }

  void warnNotDeleted(int error) const {
    log::fileSaver()->warn("Could not delete {} after a failed write: {}", path(),
                           std::generic_category().message(error));
  }

  ClaimedFile _file;
  bool _kept = false;
};

// Synchronous on the event loop thread, on purpose: a write to a local disk returns in
// microseconds (it only copies into the page cache), and doing it inline spares a thread
// hop per chunk and keeps the loop single-threaded. The price is that a stalling disk
// (say, a network mount as the destination) would stall the loop with it.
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

boost::asio::awaitable<void> _saveFile(FileBeingWritten& file,
                                       const std::function<void(std::uint64_t)>& onProgress,
                                       const ReadSome& body) {
  using Clock = std::chrono::steady_clock;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kSaveBufferSize);
  // The first bytes are reported as they come: whoever follows the upload sees it begin even
  // when it then stalls. After that, at most once per interval.
  auto stopwatch = Clock::now() - kProgressInterval;
  std::uint64_t count = 0;
  for (;;) {
    const std::size_t size = co_await body(boost::asio::buffer(buffer.get(), kSaveBufferSize));
    if (size == 0) break;
    if (size > kSaveBufferSize) throw std::logic_error("Body reader overran the buffer");
    writeAll(file.fd(), buffer.get(), size, file.path());
    count += size;
    if (const auto now = Clock::now(); now - stopwatch >= kProgressInterval) {
      stopwatch = now;
      if (onProgress) onProgress(count);
    }
  }
  // No fsync: waiting for the disk on every file would slow each upload down, and the
  // kernel writes the page cache out within seconds anyway, as for any file a program
  // saves. Close is still checked: it is where some file systems report a failed write.
  file.closeAndKeep();
  if (onProgress) onProgress(count);
}

}  // namespace

boost::asio::awaitable<void> saveFile(ClaimedFile claimed,
                                      std::function<void(std::uint64_t)> onProgress,
                                      ReadSome body) {
  const bool open = static_cast<bool>(claimed.fd) && static_cast<bool>(claimed.folder);
  FileBeingWritten file(std::move(claimed));
  if (!open) throw std::invalid_argument("Could not write " + shown(file.path()) + ": not open");
  co_await _saveFile(file, onProgress, body);
}

}  // namespace skiffline
