#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "skiffline_core/util/clock.hpp"

namespace skiffline {

// An in-memory map whose entries each carry an expiry time. An entry is live while its
// expiry time is not before now. Not thread-safe: the core thread is its only user.
class ExpiryCache {
 public:
  explicit ExpiryCache(Clock& clock) : _clock(clock) {}

  // Stores value under key, to expire `lifetime` from now. Replaces an entry with the
  // same key, so storing again pushes the expiry forward.
  void create(const std::string& key, std::string value, std::chrono::nanoseconds lifetime);

  // The value of a live entry; none otherwise. An expired entry found here is removed.
  std::optional<std::string> read(const std::string& key);

  // Entries held, live or not yet purged (for tests and diagnostics).
  std::size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    std::string value;
    Clock::SteadyTime expiresAt;
  };

  void purgeExpiredIfGrown();

  Clock& _clock;
  std::unordered_map<std::string, Entry> _entries;
  std::size_t _purgeThreshold = kMinPurgeThreshold;

  static constexpr std::size_t kMinPurgeThreshold = 64;
};

// The process-wide cache on the system clock (device freshness keyed by alias).
ExpiryCache& expiryCache();

}  // namespace skiffline
