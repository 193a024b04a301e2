#include "cli/alias_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "util/directories.hpp"

namespace skiffline::cli {
namespace {

namespace fs = std::filesystem;

// An alias a shell can offer as a word: no control characters, nothing that ends a line.
bool fitsOnALine(const std::string& alias) {
  return !alias.empty() && std::none_of(alias.begin(), alias.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::optional<fs::path> aliasCachePath() {
  const auto cache = processEnvironment("XDG_CACHE_HOME");
  if (cache && fs::path(*cache).is_absolute()) return fs::path(*cache) / "skiffline" / "aliases";
  const auto home = processEnvironment("HOME");
  if (home && fs::path(*home).is_absolute())
    return fs::path(*home) / ".cache" / "skiffline" / "aliases";
  return std::nullopt;
}

bool writeAliasCache(const std::vector<std::string>& aliases) {
  const auto path = aliasCachePath();
  if (!path) return false;
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error) return false;
  // Others on the machine need not learn which devices this user's network holds.
  ::chmod(path->parent_path().c_str(), 0700);
  auto written = *path;
  written += ".new";
  {
    std::ofstream out(written, std::ios::trunc);
    for (const auto& alias : aliases)
      if (fitsOnALine(alias)) out << alias << '\n';
    if (!out.flush()) return false;
  }
  fs::rename(written, *path, error);
  return !error;
}

}  // namespace skiffline::cli
