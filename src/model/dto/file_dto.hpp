#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "model/file_type.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {

inline constexpr std::string_view kFallbackMime = "application/octet-stream";

// One file offered for transfer. Equality, hash and text form are those of every record;
// its JSON form is written by hand (FileDtoMapper): fileType travels as a MIME type, null
// members are left out, and decoding is strict.
struct FileDto {
  std::string id{};
  std::string fileName{};
  std::int64_t size = 0;
  FileType fileType = FileType::other;
  std::optional<std::string> hash{};     // offered by the sender, never verified
  std::optional<std::string> preview{};  // the message of a single text file

  // The MIME type of fileName (the stored fileType is not consulted).
  [[nodiscard]] std::string_view lookupMime() const;
};
SKIFFLINE_RECORD(FileDto, id, fileName, size, fileType, hash, preview);

// The MIME type for a file name, from the extension after the last "." (in lower case);
// a name without one is looked up whole, unchanged. Unknown: application/octet-stream.
// The content of the file is never inspected.
[[nodiscard]] std::string_view lookupMime(std::string_view fileName);

// The kind a received fileType text stands for: a MIME type (with "/") by its prefix, or
// else one of the value names; compared exactly, anything else is FileType::other.
[[nodiscard]] FileType fileTypeFromWire(std::string_view fileType);

struct FileDtoMapper {
  // id, fileName, size, fileType (lookupMime of fileName), then hash and preview only
  // when present.
  [[nodiscard]] static boost::json::object encode(const FileDto& file);
  // Strict: id and fileName must be text (fileName without a NUL, which no file system takes),
  // size an integer number, fileType text, hash and preview text or absent. Throws
  // MappingError (path "(FileDto)").
  [[nodiscard]] static FileDto decode(const boost::json::value& json);
};

// Enters FileDtoMapper in the mapper registry; the controller's start calls it just
// before the server start. Until then every FileDto that toJson, fromJson or
// decodeJsonText meets, alone or nested, fails with a MappingError saying so, so that a
// start-up ordering mistake shows up at once instead of as silently different JSON.
// Calling it again changes nothing.
void registerFileDtoMapper() noexcept;
[[nodiscard]] bool isFileDtoMapperRegistered() noexcept;

// The registry entry through which the generic record rules reach FileDtoMapper.
boost::json::object skifflineEncode(const FileDto& file);
FileDto skifflineDecode(const FileDto* /*tag*/, const boost::json::value& json);

}  // namespace skiffline
