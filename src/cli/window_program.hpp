#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

namespace skiffline::cli {

// Where the window program may lie, in the order looked at, for the entry point at
// `entryPoint`: next to it (the build tree), then where the package puts it
// (/usr/bin/skiffline -> /usr/libexec/skiffline/skiffline-window).
std::vector<std::filesystem::path> windowProgramCandidates(const std::filesystem::path& entryPoint);

// The first candidate that is an executable file; none when there is none.
std::optional<std::filesystem::path> findWindowProgram(const std::filesystem::path& entryPoint);

// Replaces this process (same id, same arguments, same environment) with the window program
// found for the running executable. Returns only when that failed, after one line on `err`
// saying why; the result is then the exit status to end with.
int execWindowProgram(std::span<char* const> argv, std::ostream& err);

}  // namespace skiffline::cli
