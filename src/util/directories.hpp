#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace skiffline {

// The standard folders of the platform. The application fills this with the window
// toolkit's answers; tests pass fakes. None means the platform has no such folder.
class PlatformFolders {
 public:
  virtual ~PlatformFolders() = default;
  virtual std::optional<std::string> downloadsFolder() = 0;
  virtual std::optional<std::string> temporaryFolder() = 0;
};

// Looks up an environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Gives the user's home folder from the account database; none when it has none.
using AccountHomeLookup = std::function<std::optional<std::string>()>;

std::optional<std::string> processEnvironment(std::string_view name);
std::optional<std::string> accountHomeDirectory();

// The user's home folder: HOME, else the account database's, else the current directory.
std::string homeFolder(const EnvironmentLookup& environment, const AccountHomeLookup& accountHome);

// Where received files go: the platform's Downloads folder unless it is the home folder
// itself; failing that $HOME/Downloads, made (mode 0755) when it is missing, or a warning
// logged when it cannot be. When HOME is unset or empty, the home folder of the account
// database stands in for it, and failing that the current directory. Backslashes become
// forward slashes.
std::string getDefaultDestinationDirectory(
    PlatformFolders& platform, const EnvironmentLookup& environment = processEnvironment,
    const AccountHomeLookup& accountHome = accountHomeDirectory);

// The application's temporary folder (the system temporary folder when the platform
// names none), with backslashes turned into forward slashes.
std::string getDefaultCacheDirectory(PlatformFolders& platform);

}  // namespace skiffline
