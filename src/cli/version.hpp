#pragma once

#include <string_view>

namespace skiffline::cli {

// This build's version, as the top CMakeLists.txt's project() names it ("0.1.0").
std::string_view version();

}  // namespace skiffline::cli
