#include "cli/window_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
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

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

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
  // What this process buffered must not be lost with it.
  std::fflush(nullptr);
  ::execv(window->c_str(), argv.data());
  const int failure = errno;
  err << kProgramName << ": cannot start " << *window << ": "
      << std::generic_category().message(failure) << std::endl;
  return kCannotRunExitCode;
}

}  // namespace skiffline::cli
