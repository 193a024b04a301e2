#include "receive/made_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string_view withoutLastSegment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// The folder at `relative` below the base, walked to segment by segment without entering a
// link; none when the way there is gone.
UniqueFd openBelow(const std::string& base, std::string_view relative) {
  UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (folder && !relative.empty()) {
    const auto slash = relative.find('/');
    const std::string segment(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (segment.empty()) continue;
    folder = UniqueFd(::openat(folder.get(), segment.c_str(), kFolderFlags));
  }
  return folder;
}

}  // namespace

bool MadeFolders::reserve(std::size_t count) {
  const std::lock_guard locked(_lock);
  if (_entries.size() + _reserved + count > kMaxFoldersPerSession) return false;
  _reserved += count;
  return true;
}

void MadeFolders::release(std::size_t count) {
  const std::lock_guard locked(_lock);
  _reserved -= std::min(count, _reserved);
}

void MadeFolders::made(const std::string& baseDirectory, FolderIdentity parent,
                       const std::string& name, const std::string& relativePath,
                       FolderIdentity folder) {
  const std::lock_guard locked(_lock);
  if (_reserved > 0) --_reserved;
  if (_base.empty()) _base = baseDirectory;
  // A session saves below one destination folder; one made elsewhere is not ours to tidy.
  if (baseDirectory != _base) return;
  Entry entry{.parent = -1, .name = name, .above = {}, .identity = folder};
  if (const auto found = _byIdentity.find(parent); found != _byIdentity.end())
    entry.parent = static_cast<int>(found->second);
  else
    entry.above = std::string(withoutLastSegment(relativePath));
  _byIdentity.emplace(folder, _entries.size());
  _entries.push_back(std::move(entry));
}

std::size_t MadeFolders::count() const {
  const std::lock_guard locked(_lock);
  return _entries.size();
}

std::size_t MadeFolders::removeBelow(int parentFd, std::size_t index,
                                     const std::vector<std::vector<std::size_t>>& children) const {
  const auto& entry = _entries[index];
  std::size_t removed = 0;
  {
    const UniqueFd folder(::openat(parentFd, entry.name.c_str(), kFolderFlags));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 ||
        FolderIdentity{info.st_dev, info.st_ino} != entry.identity)
      return 0;
    for (auto child = children[index].rbegin(); child != children[index].rend(); ++child)
      removed += removeBelow(folder.get(), *child, children);
  }
  // Only an empty folder can go (ENOTEMPTY otherwise): what the user or another file put there
  // keeps it.
  if (::unlinkat(parentFd, entry.name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  return removed;
}

std::size_t MadeFolders::removeEmpty() {
  MadeFolders taken;
  {
    const std::lock_guard locked(_lock);
    taken._entries.swap(_entries);
    taken._base.swap(_base);
    _byIdentity.clear();
  }
  const auto& entries = taken._entries;
  std::vector<std::vector<std::size_t>> children(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].parent >= 0) children[static_cast<std::size_t>(entries[i].parent)].push_back(i);
  }
  std::size_t removed = 0;
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].parent >= 0) continue;
    const auto parent = openBelow(taken._base, entries[i].above);
    if (parent) removed += taken.removeBelow(parent.get(), i, children);
  }
  return removed;
}

}  // namespace skiffline
