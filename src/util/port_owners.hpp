#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Who holds a port on this machine, as far as /proc lets this user see: the sockets of the
// calling thread's network namespace bound to the port, and the processes whose descriptors
// lead to them (other users' processes stay hidden unless the caller may look into them).
namespace skiffline {

enum class PortProtocol { tcp, udp };

struct PortOwner {
  int pid = 0;          // 0: a socket of the port whose process could not be read
  std::string program;  // the process's name (its comm), empty with pid 0
};

// The sockets bound to `port` (for TCP, only those listening), IPv4 and IPv6, with their
// processes (the calling one left out); empty when nothing holds the port. Each process
// appears once.
std::vector<PortOwner> portOwners(PortProtocol protocol, std::uint16_t port);

// "skiffline-window (process 4242)", or "a program of another user" when it cannot be read.
std::string describeOwner(const PortOwner& owner);

// Whether the owner is a copy of this program (the entry point or the window program).
bool isSkiffline(const PortOwner& owner);

}  // namespace skiffline
