#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace skiffline {

// Why received files must not go into `folder`, which is resolved already (links and all): it
// is not a folder, or cannot take new files, or it is the home folder, one that holds it, or one
// inside its hidden folders, where a file is a login key (~/.ssh/authorized_keys), a program
// started at login (~/.config/autostart, ~/.profile) or a setting of this very program. None
// when they may.
std::optional<std::string> whyNotForReceivedFiles(const std::filesystem::path& folder);

}  // namespace skiffline
