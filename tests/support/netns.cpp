/*
 * Builds network namespaces by running the `ip` command, joins two of them with a veth pair, and
 * runs threads, child processes or an io_context inside them. Commands go through spawnProcess and
 * waitForExit, and runCommand turns a failed one into an exception. Code of this process gets into
 * a namespace with setns, which moves the calling thread alone, so it is done on threads started
 * for that purpose and the caller stays where it was. A Netns lists its unreaped children in
 * _children, and its destructor ends those before it deletes the namespace.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>

extern char** environ;

namespace skiffline::test {

namespace {

constexpr auto kChildPollInterval = std::chrono::milliseconds(10);
constexpr auto kChildGraceOnTeardown = std::chrono::seconds(2);
constexpr int kCreateAttempts = 3;
constexpr std::string_view kNetnsDirectory = "/run/netns/";

// Shared by the whole process, so two namespaces with the same role still get different names.
std::atomic<int> gNamespaceCounter{0};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }
  // Gives up ownership: the destructor then finds -1 and closes nothing.
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&_actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&_actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &_actions; }

 private:
  posix_spawn_file_actions_t _actions{};
};

// `argv` needs at least one element, since args[0] names the program, which is looked up in PATH.
// The pointers refer to the caller's strings, which outlive the call.
pid_t spawnProcess(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  const int error = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  if (error != 0) throw std::system_error(error, std::generic_category(), "spawn " + argv[0]);
  return pid;
}

// Blocks until the child ends and reaps it. Death by a signal gives -1, which no real exit status
// (0 to 255) can equal.
int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command to completion; on failure the exception carries what it printed.
void runCommand(const std::vector<std::string>& argv) {
  int fds[2];
  // With O_CLOEXEC the child loses both pipe ends at exec and keeps only the copies that dup2
  // makes as its stdout and stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  // After the spawn the parent must close its own write end before it reads; while that stays
  // open, read never reports end of file and the loop below would hang.
  const pid_t pid = spawnProcess(argv, actions.get());
  ::close(writeEnd.release());
  std::string output;
  char buffer[512];
  // The output is drained before the wait, because a child that fills the pipe would block and
  // never exit.
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = waitForExit(pid);
  if (status != 0) {
    std::string command;
    // The trailing space joins up with "failed": {"ip", "link"} with status 1 gives "ip link
    // failed (1): " and then the output.
    for (const auto& arg : argv) command += arg + " ";
    throw std::runtime_error(command + "failed (" + std::to_string(status) + "): " + output);
  }
}

void enterNamespace(const std::string& name) {
  const std::string path = std::string(kNetnsDirectory) + name;
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  // CLONE_NEWNET makes the kernel refuse a descriptor of any other kind of namespace. The thread
  // stays inside after the descriptor is closed.
  if (::setns(fd.get(), CLONE_NEWNET) != 0) {
    throw std::system_error(errno, std::generic_category(), "setns " + path);
  }
}

std::string uniqueName(std::string_view role) {
  // For process 4321, counter 0 and role "a" this gives "skiffline-4321-0-a".
  return "skiffline-" + std::to_string(::getpid()) + "-" + std::to_string(gNamespaceCounter++) +
         "-" + std::string(role);
}

}  // namespace

bool namespacesAvailable() {
  // The exception is caught inside the initializer so that a failure is remembered as well; if it
  // escaped, the static would stay unset and each call would probe again.
  static const bool available = [] {
    try {
      const Netns probe("probe");
      return true;
    } catch (const std::exception& e) {
      std::cerr << "network namespaces unavailable: " << e.what() << "\n";
      return false;
    }
  }();
  return available;
}

Netns::Netns(std::string_view role) : _name(uniqueName(role)) {
  // Two test processes making their first namespace at once can race on the set-up of
  // /run/netns; a second try then finds it ready.
  for (int attempt = 1;; ++attempt) {
    try {
      runCommand({"ip", "netns", "add", _name});
      break;
    } catch (const std::exception&) {
      if (attempt == kCreateAttempts) throw;
    }
  }
  // The destructor does not run for an object whose constructor throws, so the namespace just made
  // has to be deleted here.
  try {
    runCommand({"ip", "-n", _name, "link", "set", "lo", "up"});
  } catch (...) {
    runCommand({"ip", "netns", "del", _name});
    throw;
  }
}

Netns::~Netns() {
  // Loops over a copy, since wait() erases from _children and would invalidate the iteration.
  for (const pid_t child : std::vector<pid_t>(_children)) {
    ::kill(child, SIGTERM);
    if (wait(child, std::chrono::duration_cast<std::chrono::milliseconds>(kChildGraceOnTeardown)) ==
        -1) {
      std::cerr << "child " << child << " in " << _name << " had to be killed\n";
    }
  }
  try {
    // Deleting the namespace also removes the veth end inside it, and with it the pair.
    runCommand({"ip", "netns", "del", _name});
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
}

// An exception cannot leave a thread by itself, so it is carried over in `failure`. The join comes
// before the read of it, which is why no lock is needed.
void Netns::run(const std::function<void()>& work) const {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      enterNamespace(_name);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

pid_t Netns::spawn(const std::vector<std::string>& argv) {
  // `ip netns exec` replaces itself with the command, so the pid returned is that of the program
  // and signals reach it directly.
  std::vector<std::string> full{"ip", "netns", "exec", _name};
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t pid = spawnProcess(full, nullptr);
  _children.push_back(pid);
  return pid;
}

int Netns::wait(pid_t child, std::chrono::milliseconds limit) {
  if (std::find(_children.begin(), _children.end(), child) == _children.end()) {
    throw std::invalid_argument("not a child of this namespace: " + std::to_string(child));
  }
  // Forgotten before the wait, so the destructor never signals a pid that was reaped and perhaps
  // reused. A second wait for the same child therefore throws.
  std::erase(_children, child);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs. The deadline is tested after this poll, so
    // even a limit of zero picks up a child that has already ended.
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kChildPollInterval);
  }
  ::kill(child, SIGKILL);
  // Reaps the killed child, which would otherwise stay as a zombie.
  waitForExit(child);
  return -1;
}

NetnsPair::NetnsPair() : _a("a"), _b("b") {
  // Each pair is a closed world, so the subnet only has to differ between pairs for the
  // sake of whoever reads the addresses in a log.
  const int subnet = static_cast<int>((::getpid() + gNamespaceCounter.load()) % 254) + 1;
  // The remainder plus one lies in 1 to 254. Process 1000 with the counter at 2 gives 1002 % 254 =
  // 240, so subnet 241 and the prefix "10.213.241.".
  const std::string prefix = "10.213." + std::to_string(subnet) + ".";
  _addressA = prefix + "1";
  _addressB = prefix + "2";
  _broadcast = prefix + "255";
  const std::string veth(kInterface);
  // Each end is created directly in its own namespace. Interface names are per namespace, so both
  // can be called the same.
  runCommand({"ip", "link", "add", veth, "netns", _a.name(), "type", "veth", "peer", "name", veth,
              "netns", _b.name()});
  // "brd +" derives the broadcast address from the /24, which matches _broadcast. The link has to
  // be up before the route is added, as the kernel refuses a route over a device that is down.
  for (const auto& [netns, address] : {std::pair{&_a, _addressA}, std::pair{&_b, _addressB}}) {
    runCommand(
        {"ip", "-n", netns->name(), "addr", "add", address + "/24", "brd", "+", "dev", veth});
    runCommand({"ip", "-n", netns->name(), "link", "set", veth, "up"});
    runCommand({"ip", "-n", netns->name(), "route", "add", "224.0.0.0/4", "dev", veth});
  }
}

// The guard keeps run() from returning while the loop has nothing to do. The constructor returns
// only after the thread has entered the namespace, so work posted later finds it there.
NetnsLoop::NetnsLoop(const Netns& netns) : _guard(boost::asio::make_work_guard(_context)) {
  std::promise<void> entered;
  auto ready = entered.get_future();
  _thread = std::thread([this, &entered, name = netns.name()] {
    try {
      enterNamespace(name);
    } catch (...) {
      entered.set_exception(std::current_exception());
      return;
    }
    entered.set_value();
    _context.run();
  });
  // get() rethrows a failure to enter. The thread must be joined first, because destroying a
  // joinable std::thread terminates the process.
  try {
    ready.get();
  } catch (...) {
    _thread.join();
    throw;
  }
}

// stop() makes run() return without waiting for unfinished coroutines. The join must precede the
// destruction of _context, and cannot be done from the loop's own thread.
NetnsLoop::~NetnsLoop() {
  _guard.reset();
  _context.stop();
  _thread.join();
}

}  // namespace skiffline::test
