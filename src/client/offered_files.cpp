#include "client/offered_files.hpp"

#include <filesystem>
#include <system_error>

#include "util/secure_random.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

OfferedFile offer(const fs::path& file, std::string name, std::uintmax_t size) {
  FileDto dto{
      .id = newUuidV4(),
      .fileName = std::move(name),
      .size = static_cast<std::int64_t>(size),
  };
  dto.fileType = fileTypeFromWire(dto.lookupMime());
  return OfferedFile{std::move(dto), file.string()};
}

void offerFolder(const fs::path& folder, std::vector<OfferedFile>& files) {
  std::error_code ec;
  // The folder's path from its parent as the disk resolves both, found once: below it the walk
  // follows no link, so a file's name is that and its path from the folder, with no look at the
  // disk for each file (fs::relative would resolve every one, a readlink per folder level).
  auto prefix = fs::weakly_canonical(folder, ec)
                    .lexically_relative(fs::weakly_canonical(folder.parent_path(), ec));
  if (prefix == ".") prefix.clear();
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw NoSuchFile("Cannot read the folder " + folder.string() + ": " + ec.message());
  for (const auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
    if (ec) throw NoSuchFile("Cannot read the folder " + folder.string() + ": " + ec.message());
    const auto& entry = *walk;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    files.push_back(offer(entry.path(),
                          (prefix / entry.path().lexically_relative(folder)).generic_string(),
                          entry.file_size(ec)));
  }
}

}  // namespace

std::vector<OfferedFile> collectOfferedFiles(const std::vector<std::string>& paths) {
  std::vector<OfferedFile> files;
  for (const auto& given : paths) {
    // "photos/" names the folder photos, as "photos" does.
    fs::path path = fs::path(given).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
      files.push_back(offer(path, path.filename().string(), fs::file_size(path, ec)));
    } else if (fs::is_directory(status)) {
      offerFolder(fs::absolute(path, ec), files);
    } else {
      throw NoSuchFile("No such file: " + given);
    }
  }
  return files;
}

}  // namespace skiffline
