// Feeds hostile upload names to the path chooser. Each run starts from the same small
// destination folder (a file to keep, a file where a sub-folder could be asked for, a
// symbolic link that points outside) next to a folder that must stay empty. Whatever the
// name, the chooser either throws or claims a new empty regular file inside the
// destination; nothing outside the destination changes and no existing file is touched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "receive/file_saver.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeptText = "keep";
// Long enough for names beyond every file-system limit (4,000 characters and more).
constexpr std::size_t kMaxNameLength = 8192;

fs::path gRoot;
fs::path gDestination;
fs::path gOutside;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "path chooser broke its promise: %s (%s)\n", what, detail.c_str());
  std::abort();
}

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void resetFolders() {
  fs::remove_all(gDestination);
  fs::create_directory(gDestination);
  writeText(gDestination / "keep.txt", kKeptText);
  writeText(gDestination / "file", kKeptText);
  fs::create_directory(gDestination / "sub");
  fs::create_directory_symlink("../outside", gDestination / "link");
}

bool isInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

void checkInvariants(const std::string& name) {
  if (readText(gDestination / "keep.txt") != kKeptText ||
      readText(gDestination / "file") != kKeptText) {
    fail("an existing file changed", name);
  }
  if (!fs::is_empty(gOutside)) {
    fail("something was written outside the destination", name);
  }
  std::size_t rootEntries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(gRoot)) {
    ++rootEntries;
  }
  if (rootEntries != 2) {
    fail("something was created next to the destination", name);
  }
  for (const auto& entry : fs::recursive_directory_iterator(gDestination)) {
    if (entry.is_symlink() && entry.path() != gDestination / "link") {
      fail("a symbolic link appeared", entry.path().string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string pattern = (fs::temp_directory_path() / "skiffline-fuzz-path-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  gRoot = fs::canonical(pattern);
  gDestination = gRoot / "dest";
  gOutside = gRoot / "outside";
  fs::create_directory(gOutside);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(gRoot, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxNameLength) {
    return -1;
  }
  const std::string name(reinterpret_cast<const char*>(data), size);
  resetFolders();
  std::string claimed;
  try {
    claimed = skiffline::claimFilePath(name, gDestination.string()).publish();
  } catch (const std::exception&) {
    checkInvariants(name);
    return 0;
  }
  const fs::path path(claimed);
  if (!isInside(path, gDestination) || !isInside(fs::weakly_canonical(path), gDestination)) {
    fail("claimed a path outside the destination", claimed);
  }
  if (fs::is_symlink(path) || !fs::is_regular_file(path) || fs::file_size(path) != 0) {
    fail("claimed path is not a new empty file", claimed);
  }
  checkInvariants(name);
  return 0;
}
