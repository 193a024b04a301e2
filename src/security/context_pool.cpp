#include "security/context_pool.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "security/security_service.hpp"

namespace skiffline {

SecurityContextPool::SecurityContextPool(std::size_t wanted, std::size_t makers) : _wanted(wanted) {
  makers = std::max<std::size_t>({makers, wanted, 1});
  _running = makers;
  _makers.reserve(makers);
  try {
    for (std::size_t i = 0; i < makers; ++i) _makers.emplace_back([this] { make(); });
  } catch (...) {
    // No thread to be had: those started stop, and are joined as _makers goes.
    _stop = true;
    throw;
  }
}

SecurityContextPool::~SecurityContextPool() {
  _stop = true;
  _makers.clear();  // joins
}

std::size_t SecurityContextPool::makersFor(std::size_t wanted) {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, std::max<std::size_t>(wanted, 2),
                                 std::max(wanted, kMaxContextMakers));
}

void SecurityContextPool::make() {
  std::optional<StoredSecurityContext> made;
  try {
    made = generateSecurityContext(&_stop);
  } catch (...) {
    // Stopped, or OpenSSL failed: a take() that finds none made tries on the spot, and reports
    // the error if there is one.
  }
  const std::lock_guard lock(_mutex);
  if (made) _ready.push_back(std::move(*made));
  --_running;
  _done.notify_all();
}

StoredSecurityContext SecurityContextPool::take() {
  {
    std::unique_lock lock(_mutex);
    _done.wait(lock, [this] { return !_ready.empty() || _running == 0; });
    if (!_ready.empty()) {
      auto context = std::move(_ready.front());
      _ready.erase(_ready.begin());
      if (++_taken >= _wanted) _stop = true;
      return context;
    }
  }
  return generateSecurityContext();
}

}  // namespace skiffline
