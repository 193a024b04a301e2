#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receive/made_folders.hpp"
#include "util/unique_fd.hpp"

// The sub-folders a received file's name leads through: opened without entering a link, and
// made where missing, within what the file system and the session may still take.
namespace skiffline::saver {

// Where a claim makes its folders, and what else will still take inodes there.
struct FolderMaking {
  std::string_view baseDirectory;
  std::uint64_t otherInodes = 0;  // what other saves under way will still take
  MadeFolders* made = nullptr;    // the session's record; none: no bound, nothing recorded
};

// Opens one sub-folder relative to its parent's descriptor; none when nothing is there. A
// symbolic link is never entered, so nothing below the base directory can lead the file out
// of it, whatever links lie there. Throws for a link, a file in the way, or another error.
UniqueFd openSubFolder(int parent, const std::string& name, const std::string& path);

// The folders one walk set aside in its session's count, given back for those it did not make.
class FoldersSetAside {
 public:
  explicit FoldersSetAside(MadeFolders* made) : _made(made) {}
  FoldersSetAside(const FoldersSetAside&) = delete;
  FoldersSetAside& operator=(const FoldersSetAside&) = delete;
  ~FoldersSetAside();

  [[nodiscard]] bool taken() const { return _taken; }
  // Before the first folder a walk makes (below it, every one is missing): the file system
  // keeps its inode reserve after these `count` folders, the file and the other inodes to come
  // (else NotEnoughFreeSpace), and the session may make them (else TooManyFolders).
  void take(std::size_t count, int parent, const std::string& parentPath,
            const FolderMaking& making);
  void used() { ++_used; }

 private:
  MadeFolders* _made;
  std::size_t _count = 0;
  std::size_t _used = 0;
  bool _taken = false;
};

// Makes one sub-folder where nothing was, and opens it. Recorded as the session's own (its
// path below the base directory being `relative`) only when this mkdir made it: one that
// appeared meanwhile is someone else's.
UniqueFd makeSubFolder(int parent, const std::string& name, const std::string& path,
                       const std::string& relative, const FolderMaking& making,
                       FoldersSetAside& setAside);

}  // namespace skiffline::saver
