#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/offered_files.hpp"

namespace skiffline {

// Which accepted file may start next when several uploads run at once. Files start in the
// order offered, never one before another: the next waits while the uploads under way hold
// `maxBytes` or more between them (a big file then goes alone: on one link, two big uploads at
// once only share its bandwidth and both end later), and while a file of the same name is
// under way (the receiver gives the first of two same-named files the name itself and the
// second "-2", in the order the uploads reach it; one after the other keeps that the order
// offered). One file may always start when none is under way, however big.
class UploadQueue {
 public:
  UploadQueue(std::vector<const OfferedFile*> files, std::uint64_t maxBytes);

  // The next file, taken; null when every file was taken or the next must wait for one under
  // way to end (done()).
  const OfferedFile* take();
  // A file taken earlier is no longer under way.
  void done(const OfferedFile& file);

  bool allTaken() const { return _next == _files.size(); }
  std::size_t underWay() const { return _underWay; }

 private:
  static std::uint64_t sizeOf(const OfferedFile& file);

  std::vector<const OfferedFile*> _files;
  std::uint64_t _maxBytes;
  std::size_t _next = 0;
  std::size_t _underWay = 0;
  std::uint64_t _bytesUnderWay = 0;
  std::unordered_map<std::string, std::size_t> _namesUnderWay;
};

}  // namespace skiffline
