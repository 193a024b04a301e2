#include "model/state/file_table.hpp"

#include <string>
#include <string_view>

#include "model/state/file_table_parts.hpp"

namespace skiffline {

using namespace file_table_parts;

std::string_view FileTable::Row::text(TextRef ref) const {
  return _texts->view(ref);
}

std::optional<std::string_view> FileTable::Row::extra(unsigned which) const {
  if ((_record->flags & extraFlag(which)) == 0) return std::nullopt;
  auto rest = text(_record->extras);
  for (unsigned k = 0; k < kExtraCount; ++k) {
    if ((_record->flags & extraFlag(k)) == 0) continue;
    std::uint32_t length = 0;
    std::memcpy(&length, rest.data(), sizeof length);
    rest.remove_prefix(sizeof length);
    if (k == which) return rest.substr(0, length);
    rest.remove_prefix(length);
  }
  return std::nullopt;
}

std::string_view FileTable::Row::id() const {
  return text(_record->id);
}
std::string_view FileTable::Row::name() const {
  return text(_record->name);
}
std::int64_t FileTable::Row::size() const {
  return _record->size;
}
FileType FileTable::Row::fileType() const {
  return static_cast<FileType>(_record->type);
}
std::optional<std::string_view> FileTable::Row::hash() const {
  return extra(kHash);
}
std::optional<std::string_view> FileTable::Row::preview() const {
  return extra(kPreview);
}
FileStatus FileTable::Row::status() const {
  return static_cast<FileStatus>(_record->status);
}
std::optional<std::string_view> FileTable::Row::error() const {
  return extra(kError);
}
bool FileTable::Row::savedToGallery() const {
  return (_record->flags & kSaved) != 0;
}
bool FileTable::Row::hasDesiredName() const {
  return (_record->flags & kDesired) != 0;
}

bool FileTable::Row::hasToken() const {
  return (_record->flags & (kTokenGiven | extraFlag(kTokenText))) != 0;
}

std::optional<std::string> FileTable::Row::token() const {
  if ((_record->flags & kTokenGiven) != 0) return uuidText(_record->raw);
  if (const auto given = extra(kTokenText)) return std::string(*given);
  return std::nullopt;
}

bool FileTable::Row::tokenIs(std::string_view given) const {
  if ((_record->flags & kTokenGiven) != 0) {
    // The given text is read whatever it is; only the comparison touches the secret.
    const auto bytes = uuidBytesOf(given);
    const auto view = [](const UuidBytes& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    return bytes && constantTimeEquals(view(*bytes), view(_record->raw));
  }
  const auto expected = extra(kTokenText);
  return expected && constantTimeEquals(given, *expected);
}

std::string_view FileTable::Row::desiredName() const {
  if (const auto other = extra(kDesiredName)) return *other;
  return name();
}

std::optional<std::string> FileTable::Row::path() const {
  if ((_record->flags & kHasPath) == 0) return std::nullopt;
  std::string path;
  const auto folder = text(_record->folder);
  const auto name = this->name();
  const auto tail = _record->tailOfName > 0 ? name.substr(name.size() - _record->tailOfName)
                                            : extra(kPathTail).value_or("");
  path.reserve(folder.size() + tail.size());
  path.append(folder).append(tail);
  return path;
}

std::uint64_t FileTable::Row::bytes() const {
  if ((_record->flags & kTokenGiven) != 0) return 0;
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, _record->raw.data(), sizeof bytes);
  return bytes;
}

FileDto FileTable::Row::dto() const {
  const auto optional = [](std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  return FileDto{
      .id = std::string(id()),
      .fileName = std::string(name()),
      .size = size(),
      .fileType = fileType(),
      .hash = optional(hash()),
      .preview = optional(preview()),
  };
}

ReceivingFile FileTable::Row::receiving() const {
  const auto error = this->error();
  return ReceivingFile{
      .file = dto(),
      .status = status(),
      .token = token(),
      .desiredName = hasDesiredName() ? std::optional<std::string>(desiredName()) : std::nullopt,
      .path = path(),
      .savedToGallery = savedToGallery(),
      .errorMessage = error ? std::optional<std::string>(*error) : std::nullopt,
  };
}

TransferFile FileTable::Row::transfer() const {
  return TransferFile{
      .name = std::string(name()),
      .size = size(),
      .status = status(),
      .bytes = bytes(),
      .error = std::string(error().value_or("")),
      .path = path().value_or(""),
  };
}

bool operator==(const FileTable::Row& a, const FileTable::Row& b) {
  return a.id() == b.id() && a.name() == b.name() && a.size() == b.size() &&
         a.fileType() == b.fileType() && a.hash() == b.hash() && a.preview() == b.preview() &&
         a.status() == b.status() && a.token() == b.token() &&
         a.hasDesiredName() == b.hasDesiredName() && a.desiredName() == b.desiredName() &&
         a.path() == b.path() && a.error() == b.error() && a.bytes() == b.bytes() &&
         a.savedToGallery() == b.savedToGallery();
}

}  // namespace skiffline
