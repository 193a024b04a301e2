#include "skiffline_core/util/expiry_cache.hpp"

#include <algorithm>
#include <utility>

namespace skiffline {

void ExpiryCache::create(const std::string& key, std::string value,
                         std::chrono::nanoseconds lifetime) {
  const auto expiresAt = _clock.steadyNow() + lifetime;
  _entries.insert_or_assign(key, Entry{std::move(value), expiresAt});
  purgeExpiredIfGrown();
}

std::optional<std::string> ExpiryCache::read(const std::string& key) {
  const auto found = _entries.find(key);
  if (found == _entries.end()) return std::nullopt;
  if (found->second.expiresAt < _clock.steadyNow()) {
    _entries.erase(found);
    return std::nullopt;
  }
  return found->second.value;
}

// Reads remove only the keys somebody asks for again. Aliases of peers that vanished or
// renamed themselves are never asked for, so without a sweep a chatty network (or a
// hostile peer inventing aliases) would grow the map for the whole run. Sweeping when the
// map has doubled since the last sweep keeps create amortised O(1).
void ExpiryCache::purgeExpiredIfGrown() {
  if (_entries.size() < _purgeThreshold) return;
  const auto now = _clock.steadyNow();
  std::erase_if(_entries, [now](const auto& item) { return item.second.expiresAt < now; });
  _purgeThreshold = std::max(kMinPurgeThreshold, 2 * _entries.size());
}

ExpiryCache& expiryCache() {
  static ExpiryCache cache{systemClock()};
  return cache;
}

}  // namespace skiffline
