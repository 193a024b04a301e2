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
    {"0", "Done: every file sent or received, help or version shown, or stopped by SIGTERM\n"
          "(receive, share, --headless, the window). --headless and the window, which run\n"
          "as services, end with 0 after Ctrl-C too: for them it is the usual clean stop."},
    {"1", "Some files were not sent or received, or a failure: port in use, no display,\n"
          "no permission, a file that is no regular file or is not readable."},
    {"2", "The command line, a path or the device named is wrong (a path that does not\n"
          "exist, is not a folder, is not writable), or receive or share has no terminal\n"
          "to ask on and no --yes."},
    {"126, 127", "The window program cannot be started, or is missing."},
    {"130", "Interrupted with Ctrl-C: send, receive, share, devices."},
};

}  // namespace skiffline::cli
