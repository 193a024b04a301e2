/*
 * Runs a program in a network namespace behind a pseudo-terminal and lets a test talk to it. All
 * output lands in _screen through readSome, which both waits share: waitFor searches that text
 * from _consumed onward, and waitForExit keeps reading so that the last output is kept too. A _pid
 * above zero means a child not yet collected; signals and the destructor's kill depend on it.
 */
#include "pty_program.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <thread>

namespace skiffline::test {

PtyProgram::PtyProgram(const Netns& netns, const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const std::filesystem::path& home) {
  std::vector<std::string> argv{"ip",
                                "netns",
                                "exec",
                                netns.name(),
                                "env",
                                "-i",
                                "PATH=/usr/bin:/bin",
                                "TERM=dumb",
                                "HOME=" + home.string(),
                                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // These point into the strings of argv, so argv must not change once they are taken. execvp
  // needs the closing null.
  std::vector<char*> pointers;
  for (auto& each : argv) pointers.push_back(each.data());
  pointers.push_back(nullptr);
  _pid = ::forkpty(&_terminal, nullptr, nullptr, nullptr);
  if (_pid < 0) throw std::runtime_error("forkpty failed");
  // execvp returns only on failure. _exit then ends the child without running the exit handlers
  // copied from the parent, and waitForExit reports the 127.
  if (_pid == 0) {
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
}

PtyProgram::~PtyProgram() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  if (_terminal >= 0) ::close(_terminal);
}

// False means a timeout, an error or a closed terminal alike, so callers keep their own deadline.
bool PtyProgram::readSome(std::chrono::milliseconds limit) {
  pollfd watched{.fd = _terminal, .events = POLLIN, .revents = 0};
  if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) return false;
  std::array<char, 4096> chunk{};
  const auto got = ::read(_terminal, chunk.data(), chunk.size());
  if (got <= 0) return false;
  _screen.append(chunk.data(), static_cast<std::size_t>(got));
  return true;
}

bool PtyProgram::waitFor(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searching before looking at the clock finds text already read, even with a limit of zero.
    // With "ab> cd>" on the screen, a first wait for ">" moves _consumed to 3 and a second one to
    // 7.
    if (const auto at = _screen.find(text, _consumed); at != std::string::npos) {
      _consumed = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!readSome(left)) {
      // The program may have ended: nothing more will come.
      if (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void PtyProgram::type(std::string_view keys) {
  [[maybe_unused]] const auto written = ::write(_terminal, keys.data(), keys.size());
}

void PtyProgram::signal(int number) {
  if (_pid > 0) ::kill(_pid, number);
}

int PtyProgram::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (_pid > 0) {
    int status = 0;
    const auto done = ::waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
      // The child is collected and its number may be reused, so signal() and the destructor must
      // no longer use it.
      _pid = -1;
      // What it wrote last is still in the terminal.
      while (readSome(std::chrono::milliseconds(50))) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Reading paces the loop and drains the terminal; a full buffer would block the program and
    // keep it from ending.
    readSome(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace skiffline::test
