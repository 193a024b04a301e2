#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/dto/file_dto.hpp"
#include "model/file_status.hpp"
#include "model/file_type.hpp"
#include "model/state/receiving_file.hpp"
#include "model/state/transfer_file.hpp"
#include "util/secure_random.hpp"

namespace skiffline {

// The files of one session or transfer, by id, in the order they were offered: the one record
// of them that the receive session, the transfers and the screen all read. A session of
// 100,000 files is one of the largest things a peer can make us hold, so each file is a small
// fixed row (64 bytes), its texts are packed one after another, a saved path is kept as a
// folder shared by the files saved in it plus the tail of the file's name, and a token as its
// 16 bytes.
//
// Copies share everything. A change writes in place when nobody else holds the table, and
// otherwise first copies the one chunk of rows that it touches (and never the texts, which
// only ever grow). So a view of the table handed to the screen stays as it was while the
// session goes on, at the price of a chunk per change between two views.
//
// All the copies of one table live on one thread: the core's tables on the core thread, the
// screen's own table of the rows it shows on the GUI thread. What goes from one thread to the
// other is a table made for it (copyOf), which shares nothing, so the counts that tell whether a
// chunk is shared are never read by two threads.
class FileTable {
  struct TextRef {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  using Extras = std::array<std::optional<std::string_view>, 6>;
  struct Record;
  class Texts;
  struct Index;
  struct Body;

 public:
  // One file of the table, read in place: valid while the table it came from is held, and
  // unchanged by later changes of any copy.
  class Row {
   public:
    [[nodiscard]] std::string_view id() const;
    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] std::int64_t size() const;
    [[nodiscard]] FileType fileType() const;
    [[nodiscard]] std::optional<std::string_view> hash() const;
    [[nodiscard]] std::optional<std::string_view> preview() const;
    [[nodiscard]] FileStatus status() const;
    [[nodiscard]] bool hasToken() const;
    // Compared in constant time; false when it has none.
    [[nodiscard]] bool tokenIs(std::string_view given) const;
    [[nodiscard]] std::optional<std::string> token() const;
    // The name it is to be saved under; its offered name unless it was given another.
    [[nodiscard]] std::string_view desiredName() const;
    [[nodiscard]] bool hasDesiredName() const;
    [[nodiscard]] std::optional<std::string> path() const;
    [[nodiscard]] std::optional<std::string_view> error() const;
    [[nodiscard]] std::uint64_t bytes() const;  // received or sent so far
    [[nodiscard]] bool savedToGallery() const;

    [[nodiscard]] FileDto dto() const;
    [[nodiscard]] ReceivingFile receiving() const;
    [[nodiscard]] TransferFile transfer() const;

    friend bool operator==(const Row& a, const Row& b);

   private:
    friend class FileTable;
    Row(const Record* record, const Texts* texts) : _record(record), _texts(texts) {}
    [[nodiscard]] std::string_view text(TextRef ref) const;
    [[nodiscard]] std::optional<std::string_view> extra(unsigned which) const;

    const Record* _record;
    const Texts* _texts;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    const_iterator() = default;
    Row operator*() const { return _table->at(_position); }
    const_iterator& operator++() { return ++_position, *this; }
    const_iterator operator++(int) { return std::exchange(*this, std::next(*this)); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a._position == b._position;
    }

   private:
    friend class FileTable;
    const_iterator(const FileTable* table, std::size_t position)
        : _table(table), _position(position) {}
    const FileTable* _table = nullptr;
    std::size_t _position = 0;
  };

  FileTable();
  FileTable(std::initializer_list<std::pair<std::string, ReceivingFile>> files);
  FileTable(const FileTable&);
  FileTable(FileTable&&) noexcept;
  FileTable& operator=(const FileTable&);
  FileTable& operator=(FileTable&&) noexcept;
  ~FileTable();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size()}; }

  [[nodiscard]] Row at(std::size_t position) const;
  [[nodiscard]] std::optional<std::size_t> positionOf(std::string_view id) const;
  [[nodiscard]] std::optional<Row> find(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const { return positionOf(id).has_value(); }
  // The value forms of the file of `id`; throws std::out_of_range when there is none.
  [[nodiscard]] ReceivingFile receiving(std::string_view id) const;
  [[nodiscard]] TransferFile transfer(std::string_view id) const;

  // Adds the file at the end or, when its id is there already, puts it in that one's place;
  // true when the id was new. What the value does not hold is left as for a new file.
  bool put(std::string_view id, const ReceivingFile& file);
  bool put(std::string_view id, const TransferFile& file);
  // An offered file, as it comes: queued (or as given), no token, nothing received.
  bool put(const FileDto& file, FileStatus status = FileStatus::queue,
           std::optional<std::string_view> error = std::nullopt);

  // Changes of one file, by position.
  void setStatus(std::size_t position, FileStatus status);
  void giveToken(std::size_t position, const UuidBytes& token);
  void clearToken(std::size_t position);
  void setDesiredName(std::size_t position, std::optional<std::string_view> name);
  void setPath(std::size_t position, std::optional<std::string_view> path);
  void setError(std::size_t position, std::optional<std::string_view> error);
  void setBytes(std::size_t position, std::uint64_t bytes);
  void setSavedToGallery(std::size_t position, bool saved);
  // status, bytes, error and path as the value has them.
  void setProgress(std::size_t position, const TransferFile& file);

  // A table of the files at `positions` of `from` (all of them when none are given), in that
  // order, with what a transfer shows of each (TransferFile), sharing nothing with `from`.
  static FileTable copyOf(const FileTable& from);
  // The same files, with everything they hold, in a table that shares nothing with this one.
  [[nodiscard]] FileTable unshared() const;
  static FileTable copyOf(const FileTable& from, const std::vector<std::size_t>& positions);
  // As put(), but a file already there takes only its progress (setProgress): its name is not
  // written again, so a table that follows another's changes grows only by its new files.
  bool update(std::string_view id, const TransferFile& file);

  // Order does not count, as for a map: the same ids with the same files.
  friend bool operator==(const FileTable& a, const FileTable& b);

 private:
  Record& own(std::size_t position);
  Body& ownBody();
  void putExtras(Record& record, const Extras& extras);
  [[nodiscard]] Extras extrasOf(const Record& record) const;
  std::size_t placeFor(std::string_view id, bool& added);
  // put() of an offered file, giving its position.
  std::size_t putFile(const FileDto& file, FileStatus status, std::optional<std::string_view> error,
                      bool& added);

  std::shared_ptr<Body> _body;
};

}  // namespace skiffline

template <>
struct std::hash<skiffline::FileTable> {
  std::size_t operator()(const skiffline::FileTable& table) const;
};
