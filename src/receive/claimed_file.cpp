#include "receive/claimed_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "receive/file_naming.hpp"
#include "receive/saver_text.hpp"
#include "util/logging.hpp"
#include "util/secure_random.hpp"

namespace skiffline {
namespace {

using saver::joined;
using saver::quotedName;
using saver::shown;
using saver::systemError;

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool isPartialFileName(std::string_view name) {
  if (name.size() != kPartialPrefix.size() + kPartialRandomLength + kPartialSuffix.size() ||
      !name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix))
    return false;
  const auto random = name.substr(kPartialPrefix.size(), kPartialRandomLength);
  return std::all_of(random.begin(), random.end(), isAsciiAlphanumeric);
}

std::string newPartialFileName() {
  return std::string(kPartialPrefix) + randomAlphanumeric(kPartialRandomLength) +
         std::string(kPartialSuffix);
}

ClaimedFile::ClaimedFile(std::shared_ptr<const UniqueFd> folder, std::string partialName,
                         UniqueFd fd, FinalName finalName)
    : _folder(std::move(folder)),
      _partialName(std::move(partialName)),
      _fd(std::move(fd)),
      _final(std::move(finalName)),
      _path(
          joined(_final.folderPath, numberedName(_final.fileName, _final.count, _final.maxBytes))) {
  // A file system without locks (some network ones) only loses the guard against a clean-up
  // of another process starting right now.
  ::flock(_fd.get(), LOCK_EX | LOCK_NB);
}

ClaimedFile::~ClaimedFile() {
  discard();
}

std::string ClaimedFile::publish() {
  if (!isOpen()) throw std::logic_error("Could not keep " + shown(_path) + ": not open");
  // A folder removed under a running upload takes the file's name with it while the writes go
  // on into a nameless inode; keeping that would report a file that is not there.
  // What it is, for a removal should it fail from here on (see discard).
  if (::fstat(_fd.get(), &_identity) == 0 && _identity.st_nlink == 0) {
    throw std::runtime_error("Could not keep " + shown(_path) +
                             ": it was removed while it was written");
  }
  // No fsync: waiting for the disk on every file would slow each upload down, and the kernel
  // writes the page cache out within seconds anyway, as for any file a program saves. Close is
  // still checked: it is where some file systems report a failed write.
  if (const int error = _fd.close(); error != 0)
    throw systemError(error, "Could not close " + shown(_path));

  for (auto count = _final.count; count <= kMaxNameCandidates; ++count) {
    const auto name = numberedName(_final.fileName, count, _final.maxBytes);
    if (moveTo(name)) {
      _published = true;
      _path = joined(_final.folderPath, name);
      return _path;
    }
  }
  throw std::runtime_error("Could not find a free name for " + quotedName(_final.fileName) +
                           " in " + shown(_final.folderPath));
}

bool ClaimedFile::moveTo(const std::string& name) {
  const int folder = _folder->get();
  if (::renameat2(folder, _partialName.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  // A file system that cannot rename without replacing (some network ones) can still link
  // without replacing; the partial name then goes.
  if (errno == EINVAL || errno == ENOSYS) {
    if (::linkat(folder, _partialName.c_str(), folder, name.c_str(), 0) == 0) {
      ::unlinkat(folder, _partialName.c_str(), 0);
      return true;
    }
    if (errno == EEXIST) return false;
  }
  const int error = errno;
  throw systemError(
      error, "Could not move the received file to " + shown(joined(_final.folderPath, name)));
}

// Through the folder the file was made in, and only while its name still leads to the file we
// wrote: someone may have moved it, or put another file in its place, meanwhile.
void ClaimedFile::discard() noexcept {
  if (_published || !_folder || !*_folder) return;
  try {
    // The file we made, known by its descriptor while it is open: whatever its name leads to
    // now may be another.
    if (_fd) ::fstat(_fd.get(), &_identity);
    if (const int error = _fd.close(); error != 0) {
      log::fileSaver()->warn("Could not close {} after a failed write: {}", _path,
                             std::generic_category().message(error));
    }
    const auto warnNotDeleted = [&](int error) {
      log::fileSaver()->warn("Could not delete {} after a failed write: {}", _path,
                             std::generic_category().message(error));
    };
    struct stat named {};
    if (::fstatat(_folder->get(), _partialName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) warnNotDeleted(errno);
      return;
    }
    if (!sameFile(named, _identity)) {
      log::fileSaver()->warn("Did not delete {} after a failed write: another file is there now",
                             _path);
      return;
    }
    if (::unlinkat(_folder->get(), _partialName.c_str(), 0) != 0 && errno != ENOENT)
      warnNotDeleted(errno);
  } catch (...) {
    // Logging failed; the first error still reaches the caller.
  }
}

}  // namespace skiffline
