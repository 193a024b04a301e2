#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

// Network namespaces for tests that open discovery sockets. Such sockets must never be
// opened in the namespace the tests were started in: on a developer machine that one leads
// onto a real network. Everything here is created by this process, named after its pid,
// and removed again by the destructors.
namespace skiffline::test {

// True when this process can create network namespaces (it is root in the initial user
// namespace, or otherwise allowed to); probed once by creating and deleting one.
bool namespacesAvailable();

// Skips the current test, with the reason, where namespaces cannot be made.
#define SKIFFLINE_SKIP_WITHOUT_NAMESPACES()                                              \
  do {                                                                                   \
    if (!::skiffline::test::namespacesAvailable())                                       \
      GTEST_SKIP() << "needs root to create network namespaces (ip netns add); skipped"; \
  } while (false)

// One fresh network namespace with only `lo`, up.
class Netns {
 public:
  explicit Netns(std::string_view role);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return _name; }

  // Runs `work` on a new thread that has entered this namespace and waits for it; an
  // exception thrown by `work` is rethrown here.
  void run(const std::function<void()>& work) const;

  // Starts `argv` inside this namespace (ip netns exec). The child is remembered and ended
  // by the destructor if it is still running then.
  pid_t spawn(const std::vector<std::string>& argv);

  // Waits for a child started by spawn; after `limit` it is killed. Returns its exit status,
  // or -1 when it had to be killed or died of a signal.
  int wait(pid_t child, std::chrono::milliseconds limit);

 private:
  std::string _name;
  std::vector<pid_t> _children;
};

// Two namespaces joined by a veth pair named kInterface on both ends: 10.213.<n>.1/24 in
// `a`, 10.213.<n>.2/24 in `b`, both with broadcast address 10.213.<n>.255 and a 224.0.0.0/4
// route over the veth, so group datagrams have a way out.
class NetnsPair {
 public:
  static constexpr std::string_view kInterface = "veth0";

  NetnsPair();

  Netns& a() { return _a; }
  Netns& b() { return _b; }
  const std::string& addressA() const { return _addressA; }
  const std::string& addressB() const { return _addressB; }
  const std::string& broadcastAddress() const { return _broadcast; }

 private:
  Netns _a;
  Netns _b;
  std::string _addressA;
  std::string _addressB;
  std::string _broadcast;
};

// An io_context driven by a thread that lives inside a namespace. Sockets belong to the
// namespace of the thread that opens them, so open them only in code running on this loop
// (coroutines given to run or co_spawn), never on the test's own thread.
class NetnsLoop {
 public:
  explicit NetnsLoop(const Netns& netns);
  ~NetnsLoop();
  NetnsLoop(const NetnsLoop&) = delete;
  NetnsLoop& operator=(const NetnsLoop&) = delete;

  boost::asio::io_context& context() { return _context; }

  // Runs `work` on the loop and waits for its result; throws when it does not finish
  // within `limit` (a watchdog for a hung test, not a timing check).
  template <typename T>
  T run(boost::asio::awaitable<T> work,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto result = boost::asio::co_spawn(_context, std::move(work), boost::asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine in namespace did not finish in time");
    }
    return result.get();
  }

 private:
  boost::asio::io_context _context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
  std::thread _thread;
};

}  // namespace skiffline::test
