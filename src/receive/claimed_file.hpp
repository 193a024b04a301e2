#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

// A received file while it is written: under a hidden partial name beside the name it is meant
// to have, moved into place only once it is complete. A process killed mid-upload (kill -9, a
// power cut) so leaves no truncated file under a real name, only a partial file, which the
// next start removes (leftover_partial_files.hpp).
namespace skiffline {

// Names tried for one file before giving up ("a.txt", "a-2.txt", ... "a-N.txt").
inline constexpr std::int64_t kMaxNameCandidates = 1'000'000;

// The partial name: kPartialPrefix, the run's id (kPartialRunIdLength letters and digits, new
// at every start), '-', kPartialRandomLength letters and digits, kPartialSuffix
// (".skiffline-Q7x2Lm9a-Ab3...x9.part"). Fixed in length whatever the final name, so it always
// fits. The run's id tells the clean-up at start this run's partial files from those a crashed
// run left, whatever the clock did meanwhile. Earlier versions wrote the name without a run's
// id (".skiffline-Ab3...x9.part"); those are recognised too.
inline constexpr std::string_view kPartialPrefix = ".skiffline-";
inline constexpr std::size_t kPartialRunIdLength = 8;
inline constexpr std::size_t kPartialRandomLength = 16;
inline constexpr std::string_view kPartialSuffix = ".part";

// Whether a name has the form of a partial name; the clean-up at start removes such files.
bool isPartialFileName(std::string_view name);
// The run's id in a partial name; empty for one without (the earlier form, or not a partial).
std::string_view partialRunIdOf(std::string_view name);
// This run's id, the same for every partial name it makes.
const std::string& thisRunsPartialId();
// A new random partial name of this run.
std::string newPartialFileName();

// Where a claimed file is meant to land, and how the next free name is found should that one be
// taken by the time it is complete.
struct FinalName {
  std::string folderPath;  // the folder's path, for the answers and the log
  std::string fileName;    // the sender's file name, shortened to fit: what the count goes on
  std::int64_t count = 1;  // of the name first chosen (numberedName)
  std::size_t maxBytes = 0;
};

// Owns the partial file and the folder it is in. Unless published, it is closed and removed
// when it goes: an error, or the coroutine writing it destroyed at a wait when its event loop
// shuts down. Clean-up failures are logged on "FileSaver", never thrown, so the error that
// stopped the writing is the one the caller sees.
class ClaimedFile {
 public:
  // Takes `fd`, just created as `partialName` in `folder`, and locks it: the clean-up of a
  // process starting meanwhile leaves a locked partial file alone.
  // The folder may be shared with the saves of other files (SaveMemory).
  ClaimedFile(std::shared_ptr<const UniqueFd> folder, std::string partialName, UniqueFd fd,
              FinalName finalName);
  ClaimedFile(ClaimedFile&&) noexcept = default;
  ClaimedFile& operator=(ClaimedFile&&) = delete;
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;
  ~ClaimedFile();

  [[nodiscard]] bool isOpen() const noexcept { return static_cast<bool>(_fd) && !_published; }
  [[nodiscard]] int fd() const noexcept { return _fd.get(); }
  // The path it is meant to land at: the first free name when it was claimed.
  [[nodiscard]] const std::string& path() const noexcept { return _path; }

  // Closes the file and gives it its final name, never replacing a file: when the name was
  // taken meanwhile, the next counted one ("a-2.txt"). Returns the path it landed at. Throws
  // when the file was removed while it was written or cannot be closed or moved; it is then
  // removed as any file that failed.
  std::string publish();

 private:
  void discard() noexcept;
  // Moves the partial file to `name`; false when something is there already.
  bool moveTo(const std::string& name);
  // Removes the partial file, or where its folder no longer lets it (made read-only meanwhile),
  // empties it and says which file is left.
  void removePartial(int fd) noexcept;

  std::shared_ptr<const UniqueFd> _folder;
  std::string _partialName;
  UniqueFd _fd;
  FinalName _final;
  std::string _path;
  struct stat _identity {};
  bool _published = false;
};

}  // namespace skiffline
