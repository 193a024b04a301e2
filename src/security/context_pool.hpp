#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "model/state/stored_security_context.hpp"

namespace skiffline {

// The first of several done: of samples of one generation here, the first of 4 took 62 ms at
// the median (106 ms at the 90th percentile), of 8 54 ms (75 ms). Eight still cost more than
// they gain: the ones still running when the first is done take cores from what the process
// does next (a 1 GiB send took 0.82 s instead of 0.75 s).
inline constexpr std::size_t kMaxContextMakers = 4;

// Security contexts made ahead of their use, several side by side on threads of their own,
// handed out in the order they are done. The search for an RSA key's two primes takes a time
// of its own each time, from tens to hundreds of milliseconds: of several started at once,
// the first is done well before the average one, so whoever needs a context first (the
// server, whose start waits for it) gets it soonest. Once `wanted` have been taken, the
// generations still running are stopped; a take() beyond those makes one on the spot.
class SecurityContextPool {
 public:
  // Starts `makers` generations at once (at least `wanted`, and at least one).
  SecurityContextPool(std::size_t wanted, std::size_t makers);
  // Stops the generations still running and joins their threads: a process that ends while
  // OpenSSL is at work on another thread crashes in OpenSSL's exit clean-up.
  ~SecurityContextPool();
  SecurityContextPool(const SecurityContextPool&) = delete;
  SecurityContextPool& operator=(const SecurityContextPool&) = delete;

  // The next context done, each given out once; waits for one while generations are running.
  // Thread-safe. Throws OpenSslError when a context cannot be made.
  StoredSecurityContext take();

  // Generations at once for `wanted` contexts on this machine: one a core, at least two (and
  // at least `wanted`), at most kMaxContextMakers. Even one core loses nothing by two: the first
  // of two done at half speed comes, on the average, about as soon as one alone would.
  static std::size_t makersFor(std::size_t wanted);

 private:
  void make();

  std::size_t _wanted;
  std::size_t _taken = 0;
  std::size_t _running = 0;
  std::mutex _mutex;
  std::condition_variable _done;
  std::vector<StoredSecurityContext> _ready;
  std::atomic<bool> _stop{false};
  std::vector<std::jthread> _makers;
};

}  // namespace skiffline
