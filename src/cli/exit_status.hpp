#pragma once

#include <span>
#include <string_view>

// How every command of `skiffline` ends: one table, which the help prints and the manual
// page and the README repeat.
namespace skiffline::cli {

inline constexpr int kExitOk = 0;
// Something the user met rather than mistyped: files not sent or not received, the port in
// use, no display, no permission.
inline constexpr int kExitFailed = 1;
// The command line, a path or the device named is wrong.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotRun = 126;
inline constexpr int kExitNotFound = 127;
// Ctrl-C (128 + SIGINT), as shells report a command they interrupted.
inline constexpr int kExitInterrupted = 130;

struct ExitStatus {
  std::string_view codes;
  std::string_view meaning;
};

inline constexpr ExitStatus kExitStatuses[] = {
    {"0", "Done: every file sent or received, or stopped by SIGTERM (--headless)."},
    {"1", "Some files were not sent or received, or a failure: port in use, no display,\n"
          "no permission, a file that is no regular file or cannot be read."},
    {"2", "The command line, a path or the device named is wrong."},
    {"126, 127", "The window program cannot be started, or is missing."},
    {"130", "Interrupted with Ctrl-C."},
};

}  // namespace skiffline::cli
