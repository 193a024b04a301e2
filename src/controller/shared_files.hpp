#pragma once

#include <vector>

#include "client/offered_files.hpp"
#include "web_send/web_share.hpp"

namespace skiffline {

// The files found for sharing, each held to the file its path names now: a download later
// sends that file or nothing, whatever is put at the path meanwhile. A path that no longer
// names a regular file is left out. Reads the disk: off the core thread.
std::vector<SharedFile> sharedFilesOf(std::vector<OfferedFile> files);

}  // namespace skiffline
