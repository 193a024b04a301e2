#include "store/received_folder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/directories.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

// Why a sender must not write into `folder` (both paths resolved): the home folder, a folder
// that holds it, or one inside its hidden folders, where a file is a login key
// (~/.ssh/authorized_keys), a program started at login (~/.config/autostart, ~/.profile) or a
// setting of this very daemon (~/.config/systemd/user). None when it may.
std::optional<std::string> whyNotBeside(const fs::path& folder, const fs::path& home) {
  const auto [inFolder, inHome] =
      std::mismatch(folder.begin(), folder.end(), home.begin(), home.end());
  if (inFolder == folder.end() && inHome == home.end()) return "is the home folder";
  if (inFolder == folder.end()) return "holds the home folder " + home.string();
  if (inHome == home.end() && inFolder->native().starts_with('.'))
    return "is inside the hidden folder " + (home / *inFolder).string();
  return std::nullopt;
}

// The home folders a sender's files could take over: HOME, and the account's own (where
// sshd looks for keys), when they differ. Resolved; one that does not exist is left out.
std::vector<fs::path> homeFolders() {
  std::vector<fs::path> homes;
  for (const auto& home : {processEnvironment("HOME"), accountHomeDirectory()}) {
    std::error_code error;
    if (!home || home->empty()) continue;
    auto resolved = fs::canonical(*home, error);
    if (!error && std::find(homes.begin(), homes.end(), resolved) == homes.end())
      homes.push_back(std::move(resolved));
  }
  return homes;
}

}  // namespace

std::optional<std::string> whyNotForReceivedFiles(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return "is not a folder";
  for (const auto& home : homeFolders()) {
    if (const auto why = whyNotBeside(folder, home))
      return *why + ": received files need a folder of their own";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "is not writable: " + std::generic_category().message(errno);
  return std::nullopt;
}

}  // namespace skiffline
