#include "model/dto/file_dto.hpp"

#include <atomic>
#include <string>
#include <utility>

namespace skiffline {
namespace {

namespace json = boost::json;

constexpr std::string_view kSelfPath = "(FileDto)";
constexpr std::string_view kApkMime = "application/vnd.android.package-archive";
constexpr std::string_view kPdfMime = "application/pdf";

std::atomic<bool> fileDtoMapperRegistered{false};

[[noreturn]] void fail(std::string cause) {
  throw MappingError(std::move(cause), std::string(kSelfPath));
}

// Folds an absent member and an explicit null into nullptr, so that both count as missing for a
// required member and as nullopt for an optional one.
const json::value* presentMember(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

std::string requiredText(const json::object& object, std::string_view key) {
  const json::value* member = presentMember(object, key);
  if (member == nullptr) fail("Parameter " + std::string(key) + " is missing.");
  if (!member->is_string()) fail("Member " + std::string(key) + " must be a text.");
  return std::string(member->get_string());
}

std::optional<std::string> optionalText(const json::object& object, std::string_view key) {
  const json::value* member = presentMember(object, key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) fail("Member " + std::string(key) + " must be a text.");
  return std::string(member->get_string());
}

std::int64_t requiredInteger(const json::object& object, std::string_view key) {
  const json::value* member = presentMember(object, key);
  if (member == nullptr) fail("Parameter " + std::string(key) + " is missing.");
  // 12.0 is a double for the parser and, like 12.5 or "12", no integer here.
  if (!member->is_int64()) fail("Member " + std::string(key) + " must be an integer.");
  // The parser stores numbers above the int64 maximum as uint64, so a size of 9223372036854775808
  // has already failed the check above.
  return member->get_int64();
}

}  // namespace

std::string_view FileDto::lookupMime() const {
  return skiffline::lookupMime(fileName);
}

FileType fileTypeFromWire(std::string_view fileType) {
  // The slash decides which vocabulary applies. "application/zip" is therefore other at once and
  // is never compared with the value names.
  if (fileType.find('/') != std::string_view::npos) {
    if (fileType.starts_with("image/")) return FileType::image;
    if (fileType.starts_with("video/")) return FileType::video;
    if (fileType == kPdfMime) return FileType::pdf;
    if (fileType.starts_with("text/")) return FileType::text;
    if (fileType == kApkMime) return FileType::apk;
    return FileType::other;
  }
  FileType result = FileType::other;
  // The loop cannot stop early, but the names are distinct, so at most one matches: "pdf" gives
  // FileType::pdf, "PDF" stays other.
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<FileType>>([&](auto enumerator) {
    if (fileType == enumerator.name) result = enumerator.value;
  });
  return result;
}

json::object FileDtoMapper::encode(const FileDto& file) {
  constexpr std::size_t kMaxMembers = 6;
  json::object object;
  object.reserve(kMaxMembers);
  object.emplace("id", file.id);
  object.emplace("fileName", file.fileName);
  object.emplace("size", file.size);
  object.emplace("fileType", file.lookupMime());
  if (file.hash) object.emplace("hash", *file.hash);
  if (file.preview) object.emplace("preview", *file.preview);
  return object;
}

FileDto FileDtoMapper::decode(const json::value& json) {
  const json::object* object = json.if_object();
  if (object == nullptr) fail("Expected a JSON object.");
  const json::value* fileType = presentMember(*object, "fileType");
  if (fileType == nullptr) fail("Parameter fileType is missing.");
  if (!fileType->is_string()) fail("Member fileType must be a text.");
  auto id = requiredText(*object, "id");
  auto fileName = requiredText(*object, "fileName");
  // No file system takes one; refused with the offer rather than when its upload comes.
  if (fileName.find('\0') != std::string::npos)
    fail("Member fileName must not contain a NUL character.");
  return FileDto{
      .id = std::move(id),
      .fileName = std::move(fileName),
      .size = requiredInteger(*object, "size"),
      .fileType = fileTypeFromWire(fileType->get_string()),
      .hash = optionalText(*object, "hash"),
      .preview = optionalText(*object, "preview"),
  };
}

void registerFileDtoMapper() noexcept {
  fileDtoMapperRegistered.store(true);
}

bool isFileDtoMapperRegistered() noexcept {
  return fileDtoMapperRegistered.load();
}

json::object skifflineEncode(const FileDto& file) {
  if (!isFileDtoMapperRegistered()) {
    // Thrown directly because fail has no way to pass the encode direction.
    throw MappingError("No mapper is registered for FileDto (registerFileDtoMapper not called).",
                       std::string(kSelfPath), MappingError::Direction::encode);
  }
  return FileDtoMapper::encode(file);
}

FileDto skifflineDecode(const FileDto* /*tag*/, const json::value& json) {
  if (!isFileDtoMapperRegistered()) {
    fail("No mapper is registered for FileDto (registerFileDtoMapper not called).");
  }
  return FileDtoMapper::decode(json);
}

}  // namespace skiffline
