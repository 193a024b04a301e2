#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace skiffline::cli {

// The aliases `skiffline devices` heard last, kept for the shells' completion of `send --to`:
// one a line in `$XDG_CACHE_HOME/skiffline/aliases` (else `~/.cache/skiffline/aliases`). The
// completions take it only while it is a minute old at most; nothing needs it.

// Where the file lies; none when neither XDG_CACHE_HOME nor HOME gives an absolute folder.
std::optional<std::filesystem::path> aliasCachePath();

// Writes `aliases` (one a line; those that cannot stand on a line of their own are left out)
// in place of the file, whole or not at all. A failure is no error: false, and nothing else.
bool writeAliasCache(const std::vector<std::string>& aliases);

}  // namespace skiffline::cli
