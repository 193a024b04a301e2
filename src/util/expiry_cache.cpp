#include "util/expiry_cache.hpp"

#include <algorithm>
#include <utility>

namespace skiffline {

void ExpiryCache::create(const std::string& key, std::string value,
                         std::chrono::nanoseconds lifetime) {
  const auto expiresAt = _clock.steadyNow() + lifetime;
  if (auto found = _entries.find(key); found != _entries.end()) {
    found->second.value = std::move(value);
    found->second.expiresAt = expiresAt;
    _storedOrder.splice(_storedOrder.end(), _storedOrder, found->second.stored);
    return;
  }
  _storedOrder.push_back(key);
  _entries.emplace(key, Entry{std::move(value), expiresAt, std::prev(_storedOrder.end())});
  purgeExpiredIfGrown();
  while (_entries.size() > _capacity) erase(_entries.find(_storedOrder.front()));
}

std::optional<std::string> ExpiryCache::read(const std::string& key) {
  const auto found = _entries.find(key);
  if (found == _entries.end()) return std::nullopt;
  if (found->second.expiresAt < _clock.steadyNow()) {
    erase(found);
    return std::nullopt;
  }
  return found->second.value;
}

void ExpiryCache::erase(Entries::iterator entry) {
  _storedOrder.erase(entry->second.stored);
  _entries.erase(entry);
}

// Reads remove only the keys somebody asks for again. Aliases of peers that vanished or
// renamed themselves are never asked for, so without a sweep a chatty network would grow
// the map until the capacity pushes entries out. Sweeping when the map has doubled since
// the last sweep keeps create amortised O(1).
void ExpiryCache::purgeExpiredIfGrown() {
  if (_entries.size() < _purgeThreshold) return;
  const auto now = _clock.steadyNow();
  for (auto entry = _entries.begin(); entry != _entries.end();) {
    auto next = std::next(entry);
    if (entry->second.expiresAt < now) erase(entry);
    entry = next;
  }
  _purgeThreshold = std::max(kMinPurgeThreshold, 2 * _entries.size());
}

}  // namespace skiffline
