#include "util/port_owners.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace skiffline {
namespace {

namespace fs = std::filesystem;

// The state column of /proc/net/tcp for a listening socket.
constexpr std::string_view kListening = "0A";

// The inodes of the sockets in one /proc/net table whose local port is `port`.
void collectInodes(const fs::path& table, std::uint16_t port, bool listeningOnly,
                   std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long localPort = 0;
    try {
      localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (localPort != port || (listeningOnly && state != kListening) || inode == "0") continue;
    inodes.insert(inode);
  }
}

std::string programOf(const fs::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether one of the process's descriptors is one of the sockets.
bool holdsOneOf(const fs::path& process, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (fs::directory_iterator fd(process / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    std::error_code linkError;
    const auto target = fs::read_symlink(fd->path(), linkError).string();
    // "socket:[12345]"
    if (!linkError && target.starts_with("socket:[") &&
        inodes.contains(target.substr(8, target.size() - 9)))
      return true;
  }
  return false;
}

}  // namespace

std::vector<PortOwner> portOwners(PortProtocol protocol, std::uint16_t port) {
  std::set<std::string> inodes;
  const bool tcp = protocol == PortProtocol::tcp;
  // The calling thread's namespace, which may not be its process's (/proc/net follows the
  // process's first thread).
  const fs::path net = fs::exists("/proc/thread-self/net") ? "/proc/thread-self/net" : "/proc/net";
  for (const char* table : tcp ? std::vector{"tcp", "tcp6"} : std::vector{"udp", "udp6"})
    collectInodes(net / table, port, tcp, inodes);
  std::vector<PortOwner> owners;
  if (inodes.empty()) return owners;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    const auto name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // This process may have been handed the socket by the one that made it; it asks about
    // others.
    if (std::stoi(name) == self) continue;
    if (holdsOneOf(entry->path(), inodes))
      owners.push_back({.pid = std::stoi(name), .program = programOf(entry->path())});
  }
  // The port is held, but by no process this user may look into.
  if (owners.empty()) owners.push_back({});
  return owners;
}

std::string describeOwner(const PortOwner& owner) {
  if (owner.pid == 0) return "a program of another user";
  return owner.program + " (process " + std::to_string(owner.pid) + ")";
}

bool isSkiffline(const PortOwner& owner) {
  return owner.program.starts_with("skiffline");
}

}  // namespace skiffline
