#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "store/store_folders.hpp"

namespace skiffline::cli {

// `skiffline trust list` and `skiffline trust remove ALIAS`: the devices trusted by key.
// 0; 1 when there is no such device or the file cannot be written.
int runTrustCommand(const std::vector<std::string>& operands, const StoreFolders& folders,
                    std::ostream& out, std::ostream& err);

}  // namespace skiffline::cli
