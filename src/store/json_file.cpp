#include "store/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/secure_random.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

JsonFileRead damaged(const fs::path& file, const std::string& why) {
  return JsonFileRead{.state = JsonFileRead::State::damaged,
                      .problem = file.string() + " " + why};
}

void makeFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) makeFolder(folder.parent_path());
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
    throwErrno("cannot make the folder " + folder.string());
}

void writeAll(int fd, const std::string& text, const fs::path& temporary) {
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("cannot write " + temporary.string());
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throwErrno("cannot write " + temporary.string());
}

}  // namespace

JsonFileRead readJsonFile(const fs::path& file) {
  std::error_code error;
  const auto status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return damaged(file, "cannot be read: " + error.message());
  if (!fs::is_regular_file(status)) return damaged(file, "is not a file");
  const auto size = fs::file_size(file, error);
  if (error) return damaged(file, "cannot be read: " + error.message());
  if (size > kMaxStoredFileBytes) return damaged(file, "is too big to be ours");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return damaged(file, "cannot be read");
  boost::system::error_code parseError;
  auto value = boost::json::parse(text.str(), parseError);
  if (parseError) return damaged(file, "is not valid JSON (" + parseError.message() + ")");
  if (!value.is_object()) return damaged(file, "does not hold a JSON object");
  return JsonFileRead{.state = JsonFileRead::State::read, .object = std::move(value.as_object())};
}

void writeJsonFile(const fs::path& file, const boost::json::object& object, mode_t mode) {
  makeFolder(file.parent_path());
  if (readJsonFile(file).state == JsonFileRead::State::damaged) {
    auto aside = file;
    aside += kDamagedSuffix;
    std::error_code error;
    fs::rename(file, aside, error);
    if (error) throw std::system_error(error, "cannot move " + file.string() + " aside");
  }
  auto temporary = file;
  temporary += ".tmp-" + randomAlphanumeric(8);
  {
    const UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) throwErrno("cannot make " + temporary.string());
    // The umask may have taken bits from `mode`, never added any; a key file must be exactly it.
    if (::fchmod(fd.get(), mode) != 0) throwErrno("cannot set the mode of " + temporary.string());
    try {
      writeAll(fd.get(), boost::json::serialize(object) + "\n", temporary);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno("cannot replace " + file.string());
  }
}

}  // namespace skiffline
