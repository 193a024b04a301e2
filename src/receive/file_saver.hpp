#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "util/unique_fd.hpp"

// Writing received files: choosing a free path under the destination folder, then
// streaming a request body into it.
namespace skiffline {

// Pulls the next bytes of a body into the given buffer and returns how many it put
// there; 0 means the body has ended. Throws when the body breaks off. The receive
// controller adapts the HTTP request body to this.
using ReadSome = std::function<boost::asio::awaitable<std::size_t>(boost::asio::mutable_buffer)>;

// One buffer per upload, allocated once per call: a multi-GiB body is written in the
// same memory as a tiny one.
inline constexpr std::size_t kSaveBufferSize = 256 * 1024;
// Progress is reported at most this often while a body streams in, and once at the end.
inline constexpr std::chrono::milliseconds kProgressInterval{100};
// Names tried for one file before giving up ("a.txt", "a-2.txt", ... "a-N.txt").
inline constexpr std::int64_t kMaxNameCandidates = 1'000'000;
// Sub-folders one file name may lead through; deeper names fail.
inline constexpr std::size_t kMaxFolderDepth = 64;

// Where the search for a free name goes on, per folder and wanted name: the counter after the
// last one claimed. One session keeps one, so its thousandth "a.txt" tries "a-1000.txt" first
// instead of trying every name before it again.
using NameCounters = std::unordered_map<std::string, std::int64_t>;

// Turns a sender's desired name ("photos/2024/a.jpg") into a path under baseDirectory:
// creates the sub-folders (and a missing base directory) with parents, then claims the
// first free name (a.jpg, a-2.jpg, a-3.jpg, ...) by creating an empty file there, so two
// uploads never share a path and an existing file is never overwritten. Returns the
// claimed path.
//
// Throws (with a readable what()) when the name would leave baseDirectory (starts at
// "/", or its ".." segments climb out), holds a NUL byte, names no file (empty, "." or
// ".." as the last segment, trailing "/"), leads through more than kMaxFolderDepth folders,
// is too long for the file system, when a sub-folder is an existing non-folder or a
// symbolic link, or on any other system error.
std::string digestFilePathAndPrepareDirectory(std::string_view desiredName,
                                              std::string_view baseDirectory);

// A path claimed under the destination folder together with its new, empty file, still
// open for writing: the upload route hands it straight to saveFile, so the file is opened
// once, not claimed, closed and opened again. The folder it was made in stays open too: a
// file that fails is removed from that folder, not by a path that may lead elsewhere by then.
struct ClaimedFile {
  std::string path;
  UniqueFd fd;
  UniqueFd folder;
  std::string name;  // within `folder`
};

// digestFilePathAndPrepareDirectory, keeping the claimed file open; with `counters`, the
// search for a free name goes on where the last claim of the same name left off.
ClaimedFile claimFilePath(std::string_view desiredName, std::string_view baseDirectory,
                          NameCounters* counters = nullptr);

// Streams body into a file claimFilePath claimed and left open. onProgress (may be empty)
// receives the running byte count at most once per kProgressInterval and once more after the
// file was closed. Completes when the file is closed. On any failure (reading the body,
// writing, closing, the file removed meanwhile) the file is closed and removed from the folder
// it was made in, and the first error is rethrown; a failing clean-up is logged on
// "FileSaver" at warning level.
boost::asio::awaitable<void> saveFile(ClaimedFile file,
                                      std::function<void(std::uint64_t)> onProgress, ReadSome body);

}  // namespace skiffline
