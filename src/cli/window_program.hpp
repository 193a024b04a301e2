#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

namespace skiffline::cli {

// The exit status when there is no display to open the window on.
inline constexpr int kNoDisplayExitCode = 1;

// Reads an environment variable: its value, or null when it is not set (std::getenv).
using EnvironmentReader = std::function<const char*(const char*)>;

// Whether the window can be shown in this environment: there is an X11 display (DISPLAY) or a
// Wayland one (WAYLAND_DISPLAY) to connect to, or QT_QPA_PLATFORM names a Qt platform that
// needs neither (offscreen, vnc, eglfs...). Without it Qt would abort with a core dump.
bool displayAvailable(const EnvironmentReader& environment);

// Where the window program may lie, in the order looked at, for the entry point at
// `entryPoint`: next to it (the build tree), then where the package puts it
// (/usr/bin/skiffline -> /usr/libexec/skiffline/skiffline-window).
std::vector<std::filesystem::path> windowProgramCandidates(const std::filesystem::path& entryPoint);

// The first candidate that is an executable file; none when there is none.
std::optional<std::filesystem::path> findWindowProgram(const std::filesystem::path& entryPoint);

// Replaces this process (same id, same arguments, same environment) with the window program
// found for the running executable. Returns only when that failed or there is no display
// (kNoDisplayExitCode), after one line on `err` saying why; the result is then the exit
// status to end with.
int execWindowProgram(std::span<char* const> argv, std::ostream& err);

}  // namespace skiffline::cli
