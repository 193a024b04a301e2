#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/keyed_hash.hpp"

namespace skiffline {

// An in-memory map whose entries each carry an expiry time. An entry is live while its
// expiry time is not before now. Not thread-safe: the core thread is its only user.
class ExpiryCache {
 public:
  // Holds at most `capacity` entries: past it, the entry stored longest ago goes first.
  explicit ExpiryCache(Clock& clock, std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : _clock(clock), _capacity(capacity) {}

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
    std::list<std::string>::iterator stored;  // its place in _storedOrder
  };
  using Entries = TextMap<Entry>;

  void erase(Entries::iterator entry);
  void purgeExpiredIfGrown();

  Clock& _clock;
  std::size_t _capacity;
  Entries _entries;
  // Keys from the one stored longest ago to the one stored last.
  std::list<std::string> _storedOrder;
  std::size_t _purgeThreshold = kMinPurgeThreshold;

  static constexpr std::size_t kMinPurgeThreshold = 64;
};

}  // namespace skiffline
