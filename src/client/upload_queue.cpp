/*
 * Hands out files in order by moving an index forward; take() adds a file's size and name to the
 * running totals and done() subtracts them, so each file taken needs exactly one done().
 */
#include "client/upload_queue.hpp"

#include <algorithm>
#include <utility>

namespace skiffline {

UploadQueue::UploadQueue(std::vector<const OfferedFile*> files, std::uint64_t maxBytes)
    : _files(std::move(files)), _maxBytes(maxBytes) {}

std::uint64_t UploadQueue::sizeOf(const OfferedFile& file) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(file.dto.size, 0));
}

const OfferedFile* UploadQueue::take() {
  if (allTaken()) return nullptr;
  const OfferedFile& file = *_files[_next];
  if (_underWay > 0) {
    // With a limit of 100 and 60 under way, a file of 40 starts and one of 41 waits.
    if (_bytesUnderWay + sizeOf(file) > _maxBytes) return nullptr;
    if (_namesUnderWay.contains(file.dto.fileName)) return nullptr;
  }
  ++_next;
  ++_underWay;
  _bytesUnderWay += sizeOf(file);
  ++_namesUnderWay[file.dto.fileName];
  return &file;
}

void UploadQueue::done(const OfferedFile& file) {
  --_underWay;
  _bytesUnderWay -= sizeOf(file);
  const auto name = _namesUnderWay.find(file.dto.fileName);
  if (--name->second == 0) _namesUnderWay.erase(name);
}

}  // namespace skiffline
