#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "store/store_folders.hpp"

namespace skiffline::cli {

// `skiffline settings` lists what is chosen; `skiffline settings KEY VALUE` chooses one.
struct SettingsCommand {
  std::optional<std::string> key{};
  std::string value{};  // checked already for name (an alias) and folder (resolved)
};

// 0, or kExitFailed when the file cannot be written. A damaged settings file is named on
// `err`; setting a key moves it aside.
int runSettingsCommand(const SettingsCommand& command, const StoreFolders& folders,
                       std::ostream& out, std::ostream& err);

}  // namespace skiffline::cli
