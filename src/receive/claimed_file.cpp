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
#include "util/unique_fd.hpp"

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

bool allAlphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isAsciiAlphanumeric);
}

constexpr std::size_t kEarlierPartialLength =
    kPartialPrefix.size() + kPartialRandomLength + kPartialSuffix.size();
constexpr std::size_t kPartialLength = kEarlierPartialLength + kPartialRunIdLength + 1;

}  // namespace

bool isPartialFileName(std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) return false;
  const auto middle = name.substr(kPartialPrefix.size(),
                                  name.size() - kPartialPrefix.size() - kPartialSuffix.size());
  if (name.size() == kEarlierPartialLength) return allAlphanumeric(middle);
  return name.size() == kPartialLength && middle[kPartialRunIdLength] == '-' &&
         allAlphanumeric(middle.substr(0, kPartialRunIdLength)) &&
         allAlphanumeric(middle.substr(kPartialRunIdLength + 1));
}

std::string_view partialRunIdOf(std::string_view name) {
  if (name.size() != kPartialLength || !isPartialFileName(name)) return {};
  return name.substr(kPartialPrefix.size(), kPartialRunIdLength);
}

const std::string& thisRunsPartialId() {
  static const std::string id = randomAlphanumeric(kPartialRunIdLength);
  return id;
}

std::string newPartialFileName() {
  std::string name;
  name.reserve(kPartialLength);
  name.append(kPartialPrefix).append(thisRunsPartialId()).push_back('-');
  name.append(randomAlphanumeric(kPartialRandomLength)).append(kPartialSuffix);
  return name;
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
    removePartial(_fd.get());
    if (const int error = _fd.close(); error != 0) {
      log::fileSaver()->warn("Could not close {} after a failed write: {}",
                             shown(joined(_final.folderPath, _partialName)),
                             std::generic_category().message(error));
    }
  } catch (...) {
    // Logging failed; the first error still reaches the caller.
  }
}

void ClaimedFile::removePartial(int fd) noexcept {
  const int folder = _folder->get();
  const auto left = [&] { return shown(joined(_final.folderPath, _partialName)); };
  struct stat named {};
  if (::fstatat(folder, _partialName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (const int error = errno; error != ENOENT) {
      log::fileSaver()->warn("Could not delete {} after a failed write: {}", left(),
                             std::generic_category().message(error));
    }
    return;
  }
  if (!sameFile(named, _identity)) {
    log::fileSaver()->warn("Did not delete {} after a failed write: another file is there now",
                           left());
    return;
  }
  if (::unlinkat(folder, _partialName.c_str(), 0) == 0 || errno == ENOENT) return;
  const int error = errno;
  // A folder made read-only meanwhile keeps the name, but what the file holds can still go,
  // through the descriptor or the name. The clean-up at the next start removes what is left.
  UniqueFd reopened;
  if (fd < 0) {
    reopened = UniqueFd(
        ::openat(folder, _partialName.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (reopened && ::fstat(reopened.get(), &opened) == 0 && sameFile(opened, _identity))
      fd = reopened.get();
  }
  const bool emptied = fd >= 0 && ::ftruncate(fd, 0) == 0;
  log::fileSaver()->warn("Could not delete {} after a failed write of {}: {}{}", left(),
                         shown(_path), std::generic_category().message(error),
                         emptied ? "; it is left empty" : "");
}

}  // namespace skiffline
