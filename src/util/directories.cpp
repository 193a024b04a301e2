#include "util/directories.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/logging.hpp"

namespace skiffline {
namespace {

constexpr std::string_view kHomeVariable = "HOME";
constexpr std::string_view kDownloadsSubfolder = "/Downloads";
constexpr std::string_view kLastResortTemporaryFolder = "/tmp";
// Like any folder the user's programs make, narrowed by the umask.
constexpr mode_t kDownloadsMode = 0755;
// Used when sysconf cannot say how large a passwd record may get.
constexpr long kFallbackPasswdBufferSize = 16 * 1024;

std::string withForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool isDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::string currentDirectory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string(".") : path.string();
}

// Makes the Downloads folder when it is missing. Only that one folder: received files go there
// or nowhere, never into the home folder itself, where a sender could name files that run
// (.bashrc, .config/autostart/...). When it cannot be made, uploads fail until it can.
void ensureDownloadsFolder(const std::string& path) {
  if (isDirectory(path)) return;
  if (::mkdir(path.c_str(), kDownloadsMode) == 0) return;
  const int error = errno;
  if (error == EEXIST && isDirectory(path)) return;
  log::receive()->warn(
      "Could not create the folder for received files {}: {}; files sent to "
      "this device are refused until it exists",
      path, std::generic_category().message(error));
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

// HOME is normally set for a desktop session; when it is not, the account database is
// where the shell would have taken it from. The current directory is the last resort:
// files must go somewhere the user can find them, and it is at least a real folder.
std::string homeFolder(const EnvironmentLookup& environment, const AccountHomeLookup& accountHome) {
  if (auto home = environment(kHomeVariable); home && !home->empty()) return *home;
  if (auto home = accountHome(); home && !home->empty()) return *home;
  return currentDirectory();
}

std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> accountHomeDirectory() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = kFallbackPasswdBufferSize;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd record{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::string getDefaultDestinationDirectory(PlatformFolders& platform,
                                           const EnvironmentLookup& environment,
                                           const AccountHomeLookup& accountHome) {
  const auto home = homeFolder(environment, accountHome);
  // An empty answer is how toolkits say they could not tell, so it counts as none. A download
  // folder set to the home folder itself (XDG_DOWNLOAD_DIR="$HOME/") counts as none too.
  if (auto downloads = platform.downloadsFolder();
      downloads && !downloads->empty() && !sameFolder(*downloads, home)) {
    return withForwardSlashes(*downloads);
  }
  auto downloads = withForwardSlashes(home + std::string(kDownloadsSubfolder));
  ensureDownloadsFolder(downloads);
  return downloads;
}

std::string getDefaultCacheDirectory(PlatformFolders& platform) {
  if (auto temporary = platform.temporaryFolder(); temporary && !temporary->empty()) {
    return withForwardSlashes(*temporary);
  }
  std::error_code error;
  auto system = std::filesystem::temp_directory_path(error);
  return withForwardSlashes(error ? std::string(kLastResortTemporaryFolder) : system.string());
}

}  // namespace skiffline
