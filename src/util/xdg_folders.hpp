#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/directories.hpp"

namespace skiffline {

// The standard folders as the freedesktop.org conventions name them, found without a window
// toolkit: the download folder is XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs
// (~/.config when unset), which is what Qt reads for the window, so the headless mode saves
// where the window would.
class XdgPlatformFolders final : public PlatformFolders {
 public:
  explicit XdgPlatformFolders(EnvironmentLookup environment = processEnvironment,
                              AccountHomeLookup accountHome = accountHomeDirectory);

  // Only a folder that exists, as for the window: otherwise the fall-back of
  // getDefaultDestinationDirectory ($HOME/Downloads, made when missing) takes over.
  std::optional<std::string> downloadsFolder() override;
  // None: the system's temporary folder ($TMPDIR, else /tmp) is the one Qt would name too.
  std::optional<std::string> temporaryFolder() override { return std::nullopt; }

 private:
  EnvironmentLookup _environment;
  AccountHomeLookup _accountHome;
};

// XDG_<key>_DIR from the text of a user-dirs.dirs file, read as Qt reads it: the last line
// "XDG_<key>_DIR=value" counts, the value may be in double quotes, and a leading $HOME stands
// for `home`; a trailing slash is dropped. None when there is no such line or the value is not
// an absolute path (the file's format allows no other).
std::optional<std::string> xdgUserDir(std::string_view fileText, std::string_view key,
                                      std::string_view home);

}  // namespace skiffline
