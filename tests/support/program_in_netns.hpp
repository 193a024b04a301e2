#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "netns.hpp"
#include "whole_process.hpp"

namespace skiffline::test {

// A program (`skiffline` from the build tree or from an unpacked package) run as a process of
// its own in `netns`, with `home` as HOME, an XDG_CONFIG_HOME under it and nothing else of the
// machine's settings, and its stdout and stderr together in a file.
class ProgramInNetns {
 public:
  // `environment`: more "NAME=value" settings. `preamble`: shell commands run first, in the
  // program's own mount namespace (ip netns exec makes one), such as mounting a small file
  // system for it; the program starts only when they succeed.
  ProgramInNetns(Netns& netns, const std::filesystem::path& program,
                 const std::vector<std::string>& arguments, const std::filesystem::path& home,
                 const std::vector<std::string>& environment = {},
                 const std::string& preamble = {});
  // Ends it (SIGTERM, then SIGKILL) if it still runs.
  ~ProgramInNetns();
  ProgramInNetns(const ProgramInNetns&) = delete;
  ProgramInNetns& operator=(const ProgramInNetns&) = delete;

  pid_t pid() const { return _pid; }
  // Sends `signal` and waits for the exit: its status, or -1 when it had to be killed (after
  // kProcessPatience) or died of a signal.
  int stop(int signal);
  // Waits for an exit of its own, as stop() does.
  int waitForExit();

  std::string output() const;
  // The files mapped into the process (/proc/PID/maps).
  std::string mappedFiles() const;
  // A path as the process sees it, in its own mount namespace (/proc/PID/root).
  std::filesystem::path seen(const std::filesystem::path& path) const;
  // The executable the process runs now (/proc/PID/exe); empty once it is gone.
  std::filesystem::path executable() const;

 private:
  Netns& _netns;
  TemporaryFolder _runFolder;
  std::filesystem::path _outputPath;
  pid_t _pid = -1;
};

// What the window program needs to run with no display, as a setting each: Qt's offscreen
// platform, drawing in software, and a private XDG_RUNTIME_DIR, made under `home`.
std::vector<std::string> offscreenWindowSettings(const std::filesystem::path& home);

}  // namespace skiffline::test
