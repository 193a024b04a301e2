#include "receive/sub_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "receive/saver_text.hpp"
#include "receive/storage_reserve.hpp"

namespace skiffline::saver {
namespace {

// Narrowed by the process umask, like any folder the user's programs create.
constexpr mode_t kFolderMode = 0755;

FolderIdentity identityOf(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    throw systemError(error, "Could not open folder " + shown(path));
  }
  return {info.st_dev, info.st_ino};
}

}  // namespace

UniqueFd openSubFolder(int parent, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd || errno == ENOENT) return fd;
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


FoldersSetAside::~FoldersSetAside() {
  if (_made != nullptr) _made->release(_count - _used);
}

void FoldersSetAside::take(std::size_t count, int parent, const std::string& parentPath,
                           const FolderMaking& making) {
  _taken = true;
  requireRoom(parent, 0, making.otherInodes + count + 1, parentPath);
  if (_made == nullptr) return;
  if (!_made->reserve(count)) throw TooManyFolders();
  _count = count;
}

UniqueFd makeSubFolder(int parent, const std::string& name, const std::string& path,
                       const std::string& relative, const FolderMaking& making,
                       FoldersSetAside& setAside) {
  const bool made = ::mkdirat(parent, name.c_str(), kFolderMode) == 0;
  if (!made && errno != EEXIST) {
    const int error = errno;
    throw systemError(error, "Could not create folder " + shown(path));
  }
  auto fd = openSubFolder(parent, name, path);
  if (!fd) throw systemError(ENOENT, "Could not open folder " + shown(path));
  if (made && making.made != nullptr) {
    setAside.used();
    making.made->made(std::string(making.baseDirectory), identityOf(parent, path), name,
                      relative, identityOf(fd.get(), path));
  }
  return fd;
}


}  // namespace skiffline::saver
