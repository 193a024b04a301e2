#pragma once

#include <optional>
#include <string>

#include "util/directories.hpp"

namespace skiffline {

// Standard folders as Qt's QStandardPaths knows them.
class QtPlatformFolders final : public PlatformFolders {
 public:
  // Qt names $HOME/Downloads (or the XDG download folder) whether or not the folder
  // exists; a folder that is not there counts as none, so the home-folder fall-back of
  // getDefaultDestinationDirectory takes over instead of a path nobody can write into.
  std::optional<std::string> downloadsFolder() override;
  std::optional<std::string> temporaryFolder() override;
};

// Used when the toolkit's folders could not be registered: it knows no folder, so the
// environment-based fall-backs decide.
class NoPlatformFolders final : public PlatformFolders {
 public:
  std::optional<std::string> downloadsFolder() override { return std::nullopt; }
  std::optional<std::string> temporaryFolder() override { return std::nullopt; }
};

}  // namespace skiffline
