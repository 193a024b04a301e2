#include "model/state/file_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "model/state/file_table_parts.hpp"

namespace skiffline {

using namespace file_table_parts;

// ---- FileTable

FileTable::FileTable() = default;
FileTable::FileTable(const FileTable&) = default;
FileTable::FileTable(FileTable&&) noexcept = default;
FileTable& FileTable::operator=(const FileTable&) = default;
FileTable& FileTable::operator=(FileTable&&) noexcept = default;
FileTable::~FileTable() = default;

FileTable::FileTable(std::initializer_list<std::pair<std::string, ReceivingFile>> files) {
  for (const auto& [id, file] : files) put(id, file);
}

std::size_t FileTable::size() const noexcept {
  return _body ? _body->size : 0;
}

FileTable::Row FileTable::at(std::size_t position) const {
  if (position >= size()) throw std::out_of_range("FileTable has no file at that position");
  return Row(&_body->at(position), _body->texts.get());
}

std::optional<std::size_t> FileTable::positionOf(std::string_view id) const {
  if (!_body) return std::nullopt;
  const auto& texts = *_body->texts;
  if (const Index* index = _body->index.get()) {
    return index->find(id, [&](std::size_t i) { return texts.view(_body->at(i).id); });
  }
  for (std::size_t i = 0; i < _body->size; ++i) {
    if (texts.view(_body->at(i).id) == id) return i;
  }
  return std::nullopt;
}

std::optional<FileTable::Row> FileTable::find(std::string_view id) const {
  const auto position = positionOf(id);
  return position ? std::optional<Row>(at(*position)) : std::nullopt;
}

ReceivingFile FileTable::receiving(std::string_view id) const {
  const auto row = find(id);
  if (!row) throw std::out_of_range("FileTable has no file " + std::string(id));
  return row->receiving();
}

TransferFile FileTable::transfer(std::string_view id) const {
  const auto row = find(id);
  if (!row) throw std::out_of_range("FileTable has no file " + std::string(id));
  return row->transfer();
}

// A body or chunk only this table holds is its to write in place; no other can start to hold
// it meanwhile, as copies are made from this one.
FileTable::Body& FileTable::ownBody() {
  if (!_body) _body = std::make_shared<Body>();
  return ownValue(_body);
}

FileTable::Record& FileTable::own(std::size_t position) {
  return ownValue(ownBody().chunks[position / kChunkRows]).rows[position % kChunkRows];
}

std::size_t FileTable::placeFor(std::string_view id, bool& added) {
  static_assert(sizeof(Record) == 64, "each byte of a row is 100 kB in a session of 100,000 files");
  if (const auto position = positionOf(id)) {
    added = false;
    auto& record = own(*position);
    const auto keptId = record.id;
    record = Record{};
    record.id = keptId;
    return *position;
  }
  added = true;
  auto& body = ownBody();
  if (body.size % kChunkRows == 0) body.chunks.push_back(std::make_shared<Body::Chunk>());
  Record record;
  record.id = body.texts->add(id);
  ownValue(body.chunks.back()).rows.push_back(record);
  const auto position = body.size++;
  if (body.index) {
    ownValue(body.index).add(id, position);
  } else if (body.size > kIndexThreshold) {
    body.index = std::make_shared<Index>(
        Index::of(body.size, [&body](std::size_t i) { return body.texts->view(body.at(i).id); }));
  }
  return position;
}

FileTable::Extras FileTable::extrasOf(const Record& record) const {
  Extras extras;
  const Row row(&record, _body->texts.get());
  for (unsigned k = 0; k < kExtraCount; ++k) extras[k] = row.extra(k);
  return extras;
}

void FileTable::putExtras(Record& record, const Extras& extras) {
  std::string packed;
  std::uint16_t flags = record.flags;
  for (unsigned k = 0; k < kExtraCount; ++k) {
    flags = static_cast<std::uint16_t>(flags & ~extraFlag(k));
    if (!extras[k]) continue;
    flags = static_cast<std::uint16_t>(flags | extraFlag(k));
    const auto length = static_cast<std::uint32_t>(extras[k]->size());
    packed.append(reinterpret_cast<const char*>(&length), sizeof length);
    packed.append(*extras[k]);
  }
  record.extras = _body->texts->add(packed);
  record.flags = flags;
}

bool FileTable::put(const FileDto& file, FileStatus status, std::optional<std::string_view> error) {
  bool added = false;
  putFile(file, status, error, added);
  return added;
}

std::size_t FileTable::putFile(const FileDto& file, FileStatus status,
                               std::optional<std::string_view> error, bool& added) {
  const auto position = placeFor(file.id, added);
  auto& record = own(position);
  auto& texts = *_body->texts;
  record.name = texts.add(file.fileName);
  record.size = file.size;
  record.type = static_cast<std::uint8_t>(file.fileType);
  record.status = static_cast<std::uint8_t>(status);
  if (file.hash || file.preview || error) {
    Extras extras;
    if (file.hash) extras[kHash] = *file.hash;
    if (file.preview) extras[kPreview] = *file.preview;
    extras[kError] = error;
    putExtras(record, extras);
  }
  return position;
}

bool FileTable::put(std::string_view id, const ReceivingFile& file) {
  auto dto = file.file;
  dto.id = std::string(id);
  bool added = false;
  const auto position = putFile(dto, file.status, file.errorMessage, added);
  setDesiredName(position, file.desiredName);
  setPath(position, file.path);
  setSavedToGallery(position, file.savedToGallery);
  if (file.token) {
    if (const auto bytes = uuidBytesOf(*file.token)) {
      giveToken(position, *bytes);
    } else {
      auto& record = own(position);
      auto extras = extrasOf(record);
      extras[kTokenText] = *file.token;
      putExtras(record, extras);
    }
  }
  return added;
}

bool FileTable::put(std::string_view id, const TransferFile& file) {
  bool added = false;
  const auto position =
      putFile(FileDto{.id = std::string(id), .fileName = file.name, .size = file.size},
              FileStatus::queue, std::nullopt, added);
  setProgress(position, file);
  return added;
}

FileTable FileTable::unshared() const {
  FileTable copy;
  if (!_body) return copy;
  auto body = std::make_shared<Body>();
  body->size = _body->size;
  body->chunks.reserve(_body->chunks.size());
  for (const auto& chunk : _body->chunks)
    body->chunks.push_back(std::make_shared<Body::Chunk>(*chunk));
  if (_body->index) body->index = std::make_shared<Index>(*_body->index);
  body->texts = std::make_shared<Texts>(*_body->texts);
  copy._body = std::move(body);
  return copy;
}

FileTable FileTable::copyOf(const FileTable& from) {
  FileTable copy;
  for (const auto row : from) copy.put(row.id(), row.transfer());
  return copy;
}

FileTable FileTable::copyOf(const FileTable& from, const std::vector<std::size_t>& positions) {
  FileTable copy;
  for (const auto position : positions) {
    const auto row = from.at(position);
    copy.put(row.id(), row.transfer());
  }
  return copy;
}

bool FileTable::update(std::string_view id, const TransferFile& file) {
  const auto position = positionOf(id);
  if (!position) return put(id, file);
  setProgress(*position, file);
  return false;
}

void FileTable::setStatus(std::size_t position, FileStatus status) {
  own(position).status = static_cast<std::uint8_t>(status);
}

void FileTable::giveToken(std::size_t position, const UuidBytes& token) {
  auto& record = own(position);
  if ((record.flags & extraFlag(kTokenText)) != 0) {
    auto extras = extrasOf(record);
    extras[kTokenText].reset();
    putExtras(record, extras);
  }
  record.raw = token;
  record.flags |= kTokenGiven;
}

void FileTable::clearToken(std::size_t position) {
  auto& record = own(position);
  if ((record.flags & extraFlag(kTokenText)) != 0) {
    auto extras = extrasOf(record);
    extras[kTokenText].reset();
    putExtras(record, extras);
  }
  if ((record.flags & kTokenGiven) != 0) {
    record.raw = {};
    record.flags = static_cast<std::uint16_t>(record.flags & ~kTokenGiven);
  }
}

void FileTable::setDesiredName(std::size_t position, std::optional<std::string_view> name) {
  auto& record = own(position);
  const Row row(&record, _body->texts.get());
  const bool other = name && *name != row.name();
  if (other || (record.flags & extraFlag(kDesiredName)) != 0) {
    auto extras = extrasOf(record);
    extras[kDesiredName] = other ? name : std::nullopt;
    putExtras(record, extras);
  }
  record.flags =
      static_cast<std::uint16_t>(name ? record.flags | kDesired : record.flags & ~kDesired);
}

void FileTable::setPath(std::size_t position, std::optional<std::string_view> path) {
  auto& record = own(position);
  if (!path) {
    record.flags = static_cast<std::uint16_t>(record.flags & ~kHasPath);
    record.folder = {};
    record.tailOfName = 0;
    if ((record.flags & extraFlag(kPathTail)) != 0) {
      auto extras = extrasOf(record);
      extras[kPathTail].reset();
      putExtras(record, extras);
    }
    return;
  }
  auto& texts = *_body->texts;
  const auto slash = path->rfind('/');
  const auto split = slash == std::string_view::npos ? 0 : slash + 1;
  const auto tail = path->substr(split);
  record.folder = texts.folder(path->substr(0, split));
  // Saved under its own name, the tail is already there: at the end of the name.
  const auto name = texts.view(record.name);
  const bool ofName = !tail.empty() && tail.size() <= UINT16_MAX && name.ends_with(tail);
  record.tailOfName = ofName ? static_cast<std::uint16_t>(tail.size()) : 0;
  if (!ofName || (record.flags & extraFlag(kPathTail)) != 0) {
    auto extras = extrasOf(record);
    extras[kPathTail] = ofName || tail.empty() ? std::nullopt : std::optional(tail);
    putExtras(record, extras);
  }
  record.flags |= kHasPath;
}

void FileTable::setError(std::size_t position, std::optional<std::string_view> error) {
  auto& record = own(position);
  if (!error && (record.flags & extraFlag(kError)) == 0) return;
  auto extras = extrasOf(record);
  extras[kError] = error;
  putExtras(record, extras);
}

void FileTable::setBytes(std::size_t position, std::uint64_t bytes) {
  auto& record = own(position);
  if ((record.flags & kTokenGiven) != 0) {
    if (bytes == 0) return;
    // The 16 bytes hold one or the other: a token still held moves to the texts.
    auto extras = extrasOf(record);
    const auto token = uuidText(record.raw);
    extras[kTokenText] = token;
    record.flags = static_cast<std::uint16_t>(record.flags & ~kTokenGiven);
    putExtras(record, extras);
    record.raw = {};
  }
  std::memcpy(record.raw.data(), &bytes, sizeof bytes);
}

void FileTable::setSavedToGallery(std::size_t position, bool saved) {
  auto& record = own(position);
  record.flags = static_cast<std::uint16_t>(saved ? record.flags | kSaved : record.flags & ~kSaved);
}

void FileTable::setProgress(std::size_t position, const TransferFile& file) {
  setStatus(position, file.status);
  setBytes(position, file.bytes);
  setError(position,
           file.error.empty() ? std::nullopt : std::optional<std::string_view>(file.error));
  setPath(position, file.path.empty() ? std::nullopt : std::optional<std::string_view>(file.path));
}

bool operator==(const FileTable& a, const FileTable& b) {
  if (a.size() != b.size()) return false;
  if (a._body == b._body) return true;
  return std::all_of(a.begin(), a.end(), [&b](const FileTable::Row& row) {
    const auto other = b.find(row.id());
    return other && *other == row;
  });
}

}  // namespace skiffline

// Order-independent: each file is hashed on its own and the results are summed.
std::size_t std::hash<skiffline::FileTable>::operator()(const skiffline::FileTable& table) const {
  std::size_t sum = table.size();
  for (const auto row : table) {
    std::size_t entry = std::hash<std::string_view>{}(row.id());
    const auto mix = [&entry](std::size_t value) {
      entry ^= value + 0x9e3779b97f4a7c15ULL + (entry << 6) + (entry >> 2);
    };
    mix(std::hash<std::string_view>{}(row.name()));
    mix(static_cast<std::size_t>(row.size()));
    mix(static_cast<std::size_t>(row.status()));
    mix(static_cast<std::size_t>(row.bytes()));
    sum += entry;
  }
  return sum;
}
