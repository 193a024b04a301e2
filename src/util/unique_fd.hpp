#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace skiffline {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : _fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { close(); }

  [[nodiscard]] int get() const noexcept { return _fd; }
  explicit operator bool() const noexcept { return _fd >= 0; }

  // Closes now; returns 0 or the errno of close(). The descriptor is gone either way:
  // Linux releases it even when close() fails, and a retry could close a descriptor
  // that another part of the program opened meanwhile. EINTR is no loss of data here.
  int close() noexcept {
    const int fd = std::exchange(_fd, -1);
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }

 private:
  int _fd;
};

}  // namespace skiffline
