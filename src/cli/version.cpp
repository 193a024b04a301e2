#include "cli/version.hpp"

// Defined for this file alone (src/cli/CMakeLists.txt), so a new version rebuilds only it.
#ifndef SKIFFLINE_VERSION
#error "SKIFFLINE_VERSION must be defined by the build"
#endif

namespace skiffline::cli {

std::string_view version() {
  return SKIFFLINE_VERSION;
}

}  // namespace skiffline::cli
