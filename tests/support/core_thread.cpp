#include "core_thread.hpp"

namespace skiffline::test {

CoreThread::CoreThread(std::chrono::seconds watchdog)
    : _work(_context.get_executor()), _watchdog(watchdog), _thread([this] { _context.run(); }) {}

CoreThread::~CoreThread() {
  stop();
}

void CoreThread::stop() {
  if (!_thread.joinable()) return;
  _work.reset();
  _context.stop();
  _thread.join();
}

void CoreThread::watchdogExpired() {
  std::fprintf(stderr, "CoreThread watchdog: work on the core thread did not finish within %llds\n",
               static_cast<long long>(_watchdog.count()));
  std::fflush(stderr);
  // The hung work still refers to the test's stack; ending the process is the only safe exit.
  std::abort();
}

}  // namespace skiffline::test
