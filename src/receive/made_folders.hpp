#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The folders one session made below its destination folder: how many it may still make, and
// which to take away again when its files did not all arrive.
namespace skiffline {

// Folders one session may make. Names of 64 levels would otherwise let one offer of 100,000
// empty files make 6.4 million folders, each an inode of the file system. Folders that were
// there before count for nothing.
inline constexpr std::size_t kMaxFoldersPerSession = 10'000;

// Where a folder is, as the kernel tells it apart from any other.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FolderIdentity&) const = default;
};

// Safe to use from the saves on worker threads side by side: every step takes the lock, none
// holds it across a system call.
class MadeFolders {
 public:
  // Sets aside room for `count` more folders of the session; false when they would take it past
  // kMaxFoldersPerSession. What is set aside and not made is given back with release().
  [[nodiscard]] bool reserve(std::size_t count);
  void release(std::size_t count);

  // Records the folder `name` just made in `parent`, using up one folder set aside.
  // `relativePath` is its path below `baseDirectory`, kept only when its parent is not one the
  // session made (the rest are found through their parents, so a deep tree costs a name each).
  void made(const std::string& baseDirectory, FolderIdentity parent, const std::string& name,
            const std::string& relativePath, FolderIdentity folder);

  [[nodiscard]] std::size_t count() const;

  // Removes the folders recorded that are empty, the deepest first (so a chain of them goes
  // whole), each only while its path still leads to the folder made; never follows a symbolic
  // link, never removes anything that holds an entry. Forgets them all. Returns how many went.
  std::size_t removeEmpty();

 private:
  struct Entry {
    int parent = -1;      // index of the folder it was made in, -1: one the session did not make
    std::string name;     // the last segment
    std::string above;    // parent == -1: the path of its parent below the base, "" for the base
    FolderIdentity identity;
  };
  std::size_t removeBelow(int parentFd, std::size_t index,
                          const std::vector<std::vector<std::size_t>>& children) const;

  mutable std::mutex _lock;
  std::string _base;
  std::vector<Entry> _entries;  // in the order they were made: a parent before its children
  std::map<FolderIdentity, std::size_t> _byIdentity;
  std::size_t _reserved = 0;
};

}  // namespace skiffline
