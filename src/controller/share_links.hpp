#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/multicast_sockets.hpp"

namespace skiffline {

// The links a browser on the network opens to download what this device shares:
// "https://ADDRESS:PORT/" for each IPv4 address of the machine, loopback and link-local left
// out, in the system's order; "https://127.0.0.1:PORT/" alone when the machine has no other,
// so that this machine's own browser still has one. A failing lister counts as no address.
std::vector<std::string> shareLinks(std::uint16_t port,
                                    const InterfaceLister& lister = listSystemInterfaces);

}  // namespace skiffline
