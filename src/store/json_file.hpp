#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

// One JSON object kept in a file: read whole, written whole and atomically.
namespace skiffline {

// Files that hold keys, and the folders they lie in.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;
// What a file that cannot be read as one JSON object is renamed to (its name plus this) when
// the user next changes what it holds, so that nothing is silently overwritten.
inline constexpr std::string_view kDamagedSuffix = ".damaged";
// Far above anything these files hold; a bigger one is treated as damaged.
inline constexpr std::uintmax_t kMaxStoredFileBytes = 4 * 1024 * 1024;

struct JsonFileRead {
  enum class State { missing, read, damaged };
  State state = State::missing;
  boost::json::object object{};
  // When damaged: one line that names the file and says what is wrong with it.
  std::string problem{};
};

// Reads the file; never throws. A file that is not there is `missing`; one that cannot be read,
// is too big or does not hold one JSON object is `damaged`.
JsonFileRead readJsonFile(const std::filesystem::path& file);

// Replaces the file with `object`: its folder is made (kPrivateFolderMode) when missing, the
// text goes to a temporary file of `mode` next to it, is flushed to the disk and renamed over
// the old one, so a reader sees the old file or the new one, never a part. A file there that is
// damaged is first renamed to its name plus kDamagedSuffix. Throws std::system_error.
void writeJsonFile(const std::filesystem::path& file, const boost::json::object& object,
                   mode_t mode);

}  // namespace skiffline
