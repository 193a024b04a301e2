#pragma once

#include <filesystem>

#include "util/directories.hpp"

namespace skiffline {

// Where what stays between runs is kept: settings in the configuration folder, the kept
// identity (and, later, trusted devices and past transfers) in the data folder.
struct StoreFolders {
  std::filesystem::path config;  // $XDG_CONFIG_HOME/skiffline, else ~/.config/skiffline
  std::filesystem::path data;    // $XDG_DATA_HOME/skiffline, else ~/.local/share/skiffline
};

// The folders as the freedesktop.org conventions name them: a variable that is unset, empty or
// not an absolute path counts as unset. Nothing is made here.
StoreFolders storeFolders(const EnvironmentLookup& environment = processEnvironment,
                          const AccountHomeLookup& accountHome = accountHomeDirectory);

}  // namespace skiffline
