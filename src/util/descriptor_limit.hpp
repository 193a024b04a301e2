#pragma once

#include <cstdint>

namespace skiffline {

// Raises the process's soft limit on open descriptors to its hard limit and returns the soft
// limit in force afterwards. The common soft limit of 1,024 is far below what a server that
// accepts files from anyone on the network must be able to hold; the hard limit is what the
// system allows us.
std::uint64_t raiseDescriptorLimit();

}  // namespace skiffline
