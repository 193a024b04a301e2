#include "cli/window_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string_view>
#include <system_error>

#include "cli/command_line.hpp"

#ifndef SKIFFLINE_WINDOW_PROGRAM
#error "SKIFFLINE_WINDOW_PROGRAM and SKIFFLINE_WINDOW_FROM_BIN must be defined by the build"
#endif

namespace skiffline::cli {
namespace {

// The running executable, whatever path or link started it.
constexpr const char* kSelf = "/proc/self/exe";
// The exit status when the window program cannot be started, as a shell reports a command
// it cannot run.
constexpr int kCannotRunExitCode = 126;
constexpr int kNotFoundExitCode = 127;

// Where the window would be shown: an X11 display, a Wayland one, or the Qt platform asked for.
constexpr const char* kX11Display = "DISPLAY";
constexpr const char* kWaylandDisplay = "WAYLAND_DISPLAY";
constexpr const char* kQtPlatform = "QT_QPA_PLATFORM";
// The Qt platforms that draw on an X11 or a Wayland display ("wayland", "wayland-egl"...); every
// other one (offscreen, vnc, eglfs, linuxfb...) needs no display server.
constexpr std::string_view kX11Platform = "xcb";
constexpr std::string_view kWaylandPlatforms = "wayland";

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

bool isSet(const EnvironmentReader& environment, const char* name) {
  const char* value = environment(name);
  return value != nullptr && *value != '\0';
}

// QT_QPA_PLATFORM lists the platforms Qt tries in turn ("wayland;xcb"), each with its options
// after a colon ("vnc:size=800x600").
bool namesPlatformWithoutDisplay(std::string_view platforms) {
  while (!platforms.empty()) {
    const auto end = platforms.find(';');
    const auto entry = platforms.substr(0, end);
    const auto name = entry.substr(0, entry.find(':'));
    if (!name.empty() && name != kX11Platform && !name.starts_with(kWaylandPlatforms)) return true;
    platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
  }
  return false;
}

}  // namespace

bool displayAvailable(const EnvironmentReader& environment) {
  if (isSet(environment, kX11Display) || isSet(environment, kWaylandDisplay)) return true;
  const char* platforms = environment(kQtPlatform);
  return platforms != nullptr && namesPlatformWithoutDisplay(platforms);
}

std::vector<std::filesystem::path> windowProgramCandidates(
    const std::filesystem::path& entryPoint) {
  const auto folder = entryPoint.parent_path();
  return {
      folder / SKIFFLINE_WINDOW_PROGRAM,
      (folder / SKIFFLINE_WINDOW_FROM_BIN / SKIFFLINE_WINDOW_PROGRAM).lexically_normal(),
  };
}

std::optional<std::filesystem::path> findWindowProgram(const std::filesystem::path& entryPoint) {
  for (auto& candidate : windowProgramCandidates(entryPoint))
    if (isExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

int execWindowProgram(std::span<char* const> argv, std::ostream& err) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink(kSelf, error);
  if (error) {
    err << kProgramName << ": cannot tell where this program lies (" << kSelf
        << "): " << error.message() << std::endl;
    return kCannotRunExitCode;
  }
  const auto window = findWindowProgram(self);
  if (!window) {
    const auto candidates = windowProgramCandidates(self);
    err << kProgramName << ": the window program is missing (looked for " << candidates.front()
        << " and " << candidates.back() << "); '" << kProgramName
        << " --headless' receives files without a window" << std::endl;
    return kNotFoundExitCode;
  }
  if (!displayAvailable(std::getenv)) {
    err << kProgramName << ": no display to open the window on (neither " << kX11Display
        << " nor " << kWaylandDisplay << " is set); '" << kProgramName
        << " --headless' runs without one" << std::endl;
    return kNoDisplayExitCode;
  }
  // What this process buffered must not be lost with it.
  std::fflush(nullptr);
  ::execv(window->c_str(), argv.data());
  const int failure = errno;
  err << kProgramName << ": cannot start " << *window << ": "
      << std::generic_category().message(failure) << std::endl;
  return kCannotRunExitCode;
}

}  // namespace skiffline::cli
