#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace skiffline::test {

// Mounts seen by this test process alone: the first one moves it into a mount namespace of its
// own (the suite runs as root, or as root of a user namespace), so nothing it mounts shows
// outside and all of it goes when the process ends. Each mount is undone when it goes.
class PrivateMount {
 public:
  // A tmpfs of 16 MiB with `inodes` inodes (0: no limit) over `where`.
  static std::optional<PrivateMount> smallFileSystem(const std::filesystem::path& where,
                                                     std::uint64_t inodes, std::string& why) {
    if (!ownNamespace(why)) return std::nullopt;
    const auto options = "size=16m,nr_inodes=" + std::to_string(inodes);
    if (::mount("skiffline-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    return PrivateMount(where);
  }

  // Moves this process into a mount namespace of its own, once; false (and why) when it cannot.
  // A thread keeps the namespace it had when this ran: threads that must see the mounts are
  // made afterwards (call this before them, say at static initialisation).
  static bool ownNamespace(std::string& why) {
    static const std::string failed = [] {
      if (::unshare(CLONE_NEWNS) != 0)
        return "cannot make a mount namespace: " + std::string(std::strerror(errno));
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private: " + std::string(std::strerror(errno));
      return std::string();
    }();
    why = failed;
    return failed.empty();
  }

  PrivateMount(PrivateMount&& other) noexcept : _where(std::move(other._where)) {
    other._where.clear();
  }
  PrivateMount& operator=(PrivateMount&&) = delete;
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  ~PrivateMount() {
    if (!_where.empty()) ::umount2(_where.c_str(), MNT_DETACH);
  }

 private:
  explicit PrivateMount(std::filesystem::path where) : _where(std::move(where)) {}

  std::filesystem::path _where;
};

}  // namespace skiffline::test
