#include "client/offered_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/secure_random.hpp"
#include "util/utf8.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

std::string errnoText() {
  return std::strerror(errno);
}

OfferedFile offer(const fs::path& file, std::string name, std::uintmax_t size) {
  FileDto dto{
      .id = newUuidV4(),
      .fileName = std::move(name),
      .size = static_cast<std::int64_t>(size),
  };
  dto.fileType = fileTypeFromWire(dto.lookupMime());
  return OfferedFile{std::move(dto), file.string()};
}

// The name a folder goes by, as it was given: "Music" for "Music", "Music/" and "Music/."
// (even when Music is a link, whose target's path is nobody's business); for "." and ".."
// (or "a/..") the name of the folder they stand for. Empty for the root folder.
std::string folderName(const fs::path& given) {
  auto named = given;
  while (named.has_relative_path() && (named.filename().empty() || named.filename() == "."))
    named = named.parent_path();
  if (named.has_filename() && named.filename() != "." && named.filename() != "..")
    return named.filename().string();
  std::error_code ec;
  const auto resolved = fs::canonical(given, ec);
  if (ec) throw NoSuchFile("the folder " + given.string() + " is not readable: " + ec.message());
  return resolved.filename().string();
}

fs::file_status statusOf(const struct stat& info) {
  switch (info.st_mode & S_IFMT) {
    case S_IFREG:
      return fs::file_status(fs::file_type::regular);
    case S_IFDIR:
      return fs::file_status(fs::file_type::directory);
    case S_IFIFO:
      return fs::file_status(fs::file_type::fifo);
    case S_IFCHR:
      return fs::file_status(fs::file_type::character);
    case S_IFBLK:
      return fs::file_status(fs::file_type::block);
    case S_IFSOCK:
      return fs::file_status(fs::file_type::socket);
    default:
      return fs::file_status(fs::file_type::unknown);
  }
}

// Why a path that exists is no file to send; empty when it is one that can be read.
std::string whyUnsendable(const fs::path& path, const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::regular:
      return ::access(path.c_str(), R_OK) == 0 ? std::string()
                                               : "it is not readable: " + errnoText();
    case fs::file_type::directory:
      return ::access(path.c_str(), R_OK | X_OK) == 0 ? std::string()
                                                      : "the folder is not readable: " + errnoText();
    case fs::file_type::fifo:
      return "it is a FIFO (named pipe), not a file";
    case fs::file_type::character:
    case fs::file_type::block:
      return "it is a device, not a file";
    case fs::file_type::socket:
      return "it is a socket, not a file";
    default:
      return "it is not a file";
  }
}

void offerFolder(const fs::path& given, std::vector<OfferedFile>& files,
                 std::vector<Unsendable>* unsendable) {
  const auto name = folderName(given);
  std::error_code ec;
  // Absolute, for the sends that come later, but not resolved: the system resolves it as it
  // resolved the path given.
  const auto folder = fs::absolute(given, ec);
  if (ec) throw NoSuchFile("the folder " + given.string() + " is not readable: " + ec.message());
  // Every path the walk gives is the folder's path, a separator, and the rest.
  auto prefix = folder.native();
  if (!prefix.ends_with('/')) prefix += '/';
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw NoSuchFile("the folder " + folder.string() + " is not readable: " + ec.message());
  for (const auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
    if (ec) throw NoSuchFile("the folder " + folder.string() + " is not readable: " + ec.message());
    const auto& entry = *walk;
    if (entry.is_symlink(ec)) continue;
    // One look at each entry gives both its kind and its size: a folder of 10,000 files is
    // looked at 10,000 times, not twice that.
    struct stat info {};
    const bool seen = ::stat(entry.path().c_str(), &info) == 0;
    if (unsendable != nullptr) {
      if (auto why = whyUnsendable(entry.path(), seen ? statusOf(info) : fs::file_status());
          !why.empty()) {
        unsendable->push_back({entry.path().string(), std::move(why)});
        continue;
      }
    }
    if (!seen || !S_ISREG(info.st_mode)) continue;
    const auto below = entry.path().native().substr(prefix.size());
    files.push_back(offer(entry.path(), name.empty() ? below : name + "/" + below,
                          static_cast<std::uintmax_t>(info.st_size)));
  }
}

std::string unopenedText(int error) {
  if (error == ENOENT) return "The file is no longer there";
  // O_NOFOLLOW's answer: a link stands where the file was.
  if (error == ELOOP) return "The file changed since it was offered";
  return std::string("Cannot read the file: ") + std::strerror(error);
}

}  // namespace

OfferedFile offeredText(std::string text) {
  if (text.size() > kMaxTextMessageBytes) {
    throw BadTextMessage("the message is longer than " + std::to_string(kMaxTextMessageBytes) +
                         " bytes");
  }
  for (std::size_t at = 0; at < text.size();) {
    const auto sequence = utf8SequenceAt(text, at);
    if (!sequence) throw BadTextMessage("the message is not UTF-8 text");
    at += sequence->length;
  }
  FileDto dto{
      .id = newUuidV4(),
      .fileName = std::string(kTextMessageName),
      .size = static_cast<std::int64_t>(text.size()),
      .fileType = FileType::text,
      .preview = text,
  };
  return OfferedFile{.dto = std::move(dto), .localPath = {}, .content = std::move(text)};
}

std::vector<OfferedFile> collectOfferedFiles(const std::vector<std::string>& paths,
                                             std::vector<Unsendable>* unsendable) {
  std::vector<OfferedFile> files;
  for (const auto& given : paths) {
    // As the system resolves it: "link/.." is the link's target's parent, not ".".
    const fs::path path(given);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) throw NoSuchFile(given + " does not exist");
    if (auto why = whyUnsendable(path, status); !why.empty() && unsendable != nullptr) {
      unsendable->push_back({given, std::move(why)});
    } else if (fs::is_regular_file(status)) {
      // Read from where the link leads: the sender opens the file without following links,
      // so that one put in its place later is not followed either.
      const auto file = fs::canonical(path, ec);
      if (ec) throw NoSuchFile(given + " does not exist");
      files.push_back(offer(file, path.filename().string(), fs::file_size(file, ec)));
    } else if (fs::is_directory(status)) {
      offerFolder(path, files, unsendable);
    } else {
      throw NoSuchFile(given + " does not exist");
    }
  }
  return files;
}

UniqueFd openOffered(const OfferedFile& file, std::string& error) {
  UniqueFd fd(::open(file.localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    error = unopenedText(errno);
    return fd;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size != file.dto.size) {
    error = "The file changed since it was offered";
    return UniqueFd();
  }
  return fd;
}

}  // namespace skiffline
