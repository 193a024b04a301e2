#include "controller/shared_files.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <utility>

namespace skiffline {

std::vector<SharedFile> sharedFilesOf(std::vector<OfferedFile> files) {
  std::vector<SharedFile> shared;
  shared.reserve(files.size());
  for (auto& offered : files) {
    struct stat status {};
    // lstat: the walk gave paths that are no links, and a file given through a link was
    // resolved to its target already; a link here was put in since.
    if (::lstat(offered.localPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // The size announced is the one the identity was taken with.
    offered.dto.size = static_cast<std::int64_t>(status.st_size);
    shared.push_back(SharedFile{
        .file = WebSendFile{.file = std::move(offered.dto), .path = std::move(offered.localPath)},
        .identity = http::FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                                       .inode = static_cast<std::uint64_t>(status.st_ino)},
    });
  }
  return shared;
}

}  // namespace skiffline
