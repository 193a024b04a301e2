#include "model/state/file_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/position_index.hpp"

namespace skiffline {
namespace {

// The texts a row may hold besides its id, name and path, kept together as one packed piece
// since most files have none of them: the sender's hash, a text's preview, why the file
// failed, a name to save under other than its own, a token not in UUID form, and the end of
// the saved path when it is not the end of the name.
enum Extra : unsigned { kHash, kPreview, kError, kDesiredName, kTokenText, kPathTail, kExtraCount };

enum Flag : std::uint16_t {
  // 1 << Extra for each extra present
  kDesired = 1 << 6,     // a name to save under was given (the file's own unless kDesiredName)
  kHasPath = 1 << 7,     // it was saved: at folder + the end of its name, or + kPathTail
  kTokenGiven = 1 << 8,  // the token is the 16 bytes of `raw`, which then holds no byte count
  kSaved = 1 << 9,       // saved to the gallery
};

constexpr std::uint16_t extraFlag(unsigned which) {
  return static_cast<std::uint16_t>(1U << which);
}

constexpr std::size_t kChunkRows = 256;

// The value to write: the handle's alone, copied first when another copy of the table holds it
// too. Every copy lives on the one thread that writes, so the count is read unordered.
template <class T>
T& ownValue(std::shared_ptr<T>& handle) {
  if (handle.use_count() != 1) handle = std::make_shared<T>(*handle);
  return *handle;
}

}  // namespace

struct FileTable::Record {
  TextRef id;
  TextRef name;
  TextRef folder;  // up to and with the last '/' of the saved path
  TextRef extras;
  std::int64_t size = 0;
  UuidBytes raw{};  // the token while one is given; after that the first 8 are the bytes so far
  std::uint16_t flags = 0;
  // The rest of the saved path is this many characters at the end of the name (0: kPathTail).
  std::uint16_t tailOfName = 0;
  std::uint8_t status = 0;
  std::uint8_t type = 0;
};

// Text is only ever added, in blocks that never move: block k holds 4 KiB << k, so 20 of them
// hold the 4 GiB an offset can name, and a copy of the table that shares them finds its bytes
// where they were while another copy adds more.
class FileTable::Texts {
 public:
  Texts() = default;
  // The bytes written so far, in blocks of their own.
  Texts(const Texts& other)
      : _end(other._end), _folders(other._folders), _nextFolder(other._nextFolder) {
    for (unsigned block = 0; block < kBlocks && startOf(block) < _end; ++block) {
      const auto start = startOf(block);
      _blocks[block].reset(new char[startOf(block + 1) - start]);
      std::memcpy(_blocks[block].get(), other._blocks[block].get(),
                  std::min(_end, startOf(block + 1)) - start);
    }
  }
  Texts& operator=(const Texts&) = delete;

  TextRef add(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kMaxText) throw std::length_error("A text of a file is too long");
    for (;;) {
      const auto block = blockOf(_end);
      if (block >= kBlocks) throw std::length_error("The texts of a file table are too long");
      const auto end = startOf(block + 1);
      if (_end + text.size() <= end) {
        // Not zeroed: a page is paid for when a text is written to it.
        if (!_blocks[block]) _blocks[block].reset(new char[end - startOf(block)]);
        std::memcpy(_blocks[block].get() + (_end - startOf(block)), text.data(), text.size());
        const TextRef ref{static_cast<std::uint32_t>(_end),
                          static_cast<std::uint32_t>(text.size())};
        _end += text.size();
        return ref;
      }
      _end = end;  // what is left of this block stays empty: a text never spans two
    }
  }

  [[nodiscard]] std::string_view view(TextRef ref) const {
    if (ref.size == 0) return {};
    const auto block = blockOf(ref.offset);
    return {_blocks[block].get() + (ref.offset - startOf(block)), ref.size};
  }

  // The folders of the last few paths are kept once each: a session's files are saved into
  // few folders, mostly one after another.
  TextRef folder(std::string_view text) {
    for (const auto ref : _folders) {
      if (ref.size == text.size() && view(ref) == text) return ref;
    }
    const auto ref = add(text);
    _folders[_nextFolder++ % _folders.size()] = ref;
    return ref;
  }

 private:
  static constexpr unsigned kFirstBits = 12;
  static constexpr unsigned kBlocks = 20;
  static constexpr std::size_t kMaxText = std::size_t{1} << 30;

  static unsigned blockOf(std::uint64_t offset) {
    return static_cast<unsigned>(std::bit_width((offset >> kFirstBits) + 1) - 1);
  }
  static std::uint64_t startOf(unsigned block) {
    return ((std::uint64_t{1} << block) - 1) << kFirstBits;
  }

  std::array<std::unique_ptr<char[]>, kBlocks> _blocks{};
  std::uint64_t _end = 0;
  std::array<TextRef, 8> _folders{};
  unsigned _nextFolder = 0;
};

// Seven eighths full at most: a session of 100,000 files then has an index of 1 MB, not 2.
struct FileTable::Index : PositionIndex<7> {
  Index() = default;
  explicit Index(PositionIndex<7> index) : PositionIndex<7>(std::move(index)) {}
};

struct FileTable::Body {
  // Room for a whole chunk from the start, copies too: the last one grows in place.
  struct Chunk {
    std::vector<Record> rows;
    Chunk() { rows.reserve(kChunkRows); }
    Chunk(const Chunk& other) : Chunk() { rows = other.rows; }
  };
  std::vector<std::shared_ptr<Chunk>> chunks;
  std::size_t size = 0;
  std::shared_ptr<Index> index;  // none while the table is small
  std::shared_ptr<Texts> texts = std::make_shared<Texts>();

  [[nodiscard]] const Record& at(std::size_t position) const {
    return chunks[position / kChunkRows]->rows[position % kChunkRows];
  }
};

namespace {

constexpr std::size_t kIndexThreshold = 16;

}  // namespace

// ---- Row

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
  for (const auto& chunk : _body->chunks) body->chunks.push_back(std::make_shared<Body::Chunk>(*chunk));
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
