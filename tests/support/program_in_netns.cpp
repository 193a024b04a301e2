#include "program_in_netns.hpp"

#include <signal.h>

#include <system_error>

#include "command.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

std::filesystem::path procFile(pid_t pid, const char* name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

}  // namespace

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
ProgramInNetns::ProgramInNetns(Netns& netns, const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               const std::filesystem::path& home,
                               const std::vector<std::string>& environment,
                               const std::string& preamble)
    : _netns(netns), _outputPath(_runFolder.path() / "output.log") {
  // `env -i`: the machine's own XDG settings, display or locale must not leak in.
  std::string commandLine = (preamble.empty() ? std::string() : preamble + " && ") +
                            "exec env -i PATH=/usr/bin:/bin HOME=" + shellQuote(home.string()) +
                            " XDG_CONFIG_HOME=" + shellQuote((home / ".config").string());
  for (const auto& setting : environment) commandLine += " " + shellQuote(setting);
  commandLine += " " + shellQuote(program.string());
  for (const auto& argument : arguments) commandLine += " " + shellQuote(argument);
  commandLine += " >" + shellQuote(_outputPath.string()) + " 2>&1";
  // sh and env exec in turn, so the process keeps the id spawn gives.
  _pid = _netns.spawn({"sh", "-c", commandLine});
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

ProgramInNetns::~ProgramInNetns() {
  if (_pid > 0) stop(SIGTERM);
}

int ProgramInNetns::stop(int signal) {
  if (_pid <= 0) return -1;
  ::kill(_pid, signal);
  return waitForExit();
}

int ProgramInNetns::waitForExit() {
  if (_pid <= 0) return -1;
  // Cleared before the wait, so a later stop() or the destructor does nothing; Netns::wait would
  // throw for a child it has already forgotten.
  const pid_t pid = std::exchange(_pid, -1);
  return _netns.wait(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kProcessPatience));
}

std::string ProgramInNetns::output() const {
  return readFile(_outputPath);
}

std::string ProgramInNetns::mappedFiles() const {
  return _pid > 0 ? readFile(procFile(_pid, "maps")) : std::string();
}

std::filesystem::path ProgramInNetns::seen(const std::filesystem::path& path) const {
  // relative_path() drops the leading slash; appending an absolute path would discard the /proc
  // part. For process 42, "/tmp/x" becomes "/proc/42/root/tmp/x".
  return procFile(_pid, "root") / path.relative_path();
}

std::filesystem::path ProgramInNetns::executable() const {
  std::error_code error;
  auto path = std::filesystem::read_symlink(procFile(_pid, "exe"), error);
  return error ? std::filesystem::path() : path;
}

std::vector<std::string> offscreenWindowSettings(const std::filesystem::path& home) {
  const auto runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  // Replaces the whole mode with 0700, the access the XDG rules ask of a runtime directory.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return {"QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software",
          "XDG_RUNTIME_DIR=" + runtime.string()};
}

}  // namespace skiffline::test
