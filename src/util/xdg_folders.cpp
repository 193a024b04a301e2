/*
 * Finds the user's download folder from the XDG user-dirs file. The lookup settles the home and
 * configuration folders, reads the file into memory and passes its text to a parser that touches
 * no disk, then checks that the result is a directory. Nothing is cached, so every call sees the
 * current environment and file.
 */
#include "util/xdg_folders.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace skiffline {
namespace {

constexpr std::string_view kConfigHomeVariable = "XDG_CONFIG_HOME";
constexpr std::string_view kDefaultConfigHome = "/.config";
constexpr std::string_view kUserDirsFile = "/user-dirs.dirs";
constexpr std::string_view kDownloadKey = "DOWNLOAD";
constexpr std::string_view kHomeMark = "$HOME";
// Larger than any user-dirs.dirs a person writes; a bigger file is not one.
constexpr std::size_t kMaxUserDirsSize = 64 * 1024;

// A file that cannot be opened reads as empty text, which the parser treats as having no entry.
// Reading stops at the cap, so memory use stays bounded.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::istreambuf_iterator<char> next(in);
  for (const std::istreambuf_iterator<char> end; next != end && text.size() < kMaxUserDirsSize;)
    text.push_back(*next++);
  return text;
}

std::optional<std::string> valueOfLine(std::string_view line, std::string_view key) {
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
  // The key must start the line, so an entry commented out with # does not match.
  if (!line.starts_with(prefix)) return std::nullopt;
  auto value = line.substr(prefix.size());
  // A bare pair of quotes (size 2) is left alone and later fails the absolute-path test.
  if (value.size() > 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

std::optional<std::string> xdgUserDir(std::string_view fileText, std::string_view key,
                                      std::string_view home) {
  std::optional<std::string> found;
  while (!fileText.empty()) {
    const auto end = fileText.find('\n');
    auto line = fileText.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
    fileText = end == std::string_view::npos ? std::string_view() : fileText.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = valueOfLine(line, key)) found = std::move(value);
  }
  if (!found) return std::nullopt;
  auto path = *found;
  if (path.starts_with(kHomeMark)) path = std::string(home) + path.substr(kHomeMark.size());
  // The size test keeps the root folder "/" from becoming empty.
  if (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

XdgPlatformFolders::XdgPlatformFolders(EnvironmentLookup environment, AccountHomeLookup accountHome)
    : _environment(std::move(environment)), _accountHome(std::move(accountHome)) {}

std::optional<std::string> XdgPlatformFolders::downloadsFolder() {
  const auto home = homeFolder(_environment, _accountHome);
  // A relative XDG_CONFIG_HOME is invalid by the convention and ignored.
  auto configHome = _environment(kConfigHomeVariable);
  if (!configHome || !configHome->starts_with('/'))
    configHome = home + std::string(kDefaultConfigHome);
  const auto folder =
      xdgUserDir(readSmallFile(*configHome + std::string(kUserDirsFile)), kDownloadKey, home);
  std::error_code error;
  // With the error_code overload a failed check counts as no folder instead of throwing.
  if (!folder || !std::filesystem::is_directory(*folder, error)) return std::nullopt;
  return folder;
}

}  // namespace skiffline
