#pragma once

// What a FileTable is made of, shared by the files that implement it (file_table.cpp,
// file_table_row.cpp) and by no one else. They include file_table.hpp first: this header
// defines its hidden parts and does not include it, so the two stay one room and no circle.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "util/position_index.hpp"

namespace skiffline {

namespace file_table_parts {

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

}  // namespace file_table_parts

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
    Chunk() { rows.reserve(file_table_parts::kChunkRows); }
    Chunk(const Chunk& other) : Chunk() { rows = other.rows; }
  };
  std::vector<std::shared_ptr<Chunk>> chunks;
  std::size_t size = 0;
  std::shared_ptr<Index> index;  // none while the table is small
  std::shared_ptr<Texts> texts = std::make_shared<Texts>();

  [[nodiscard]] const Record& at(std::size_t position) const {
    return chunks[position / file_table_parts::kChunkRows]
        ->rows[position % file_table_parts::kChunkRows];
  }
};

namespace file_table_parts {

constexpr std::size_t kIndexThreshold = 16;

}  // namespace file_table_parts

}  // namespace skiffline
