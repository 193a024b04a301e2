#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace skiffline {

// Holder of single instances, one per type. The first instance registered for a type
// stays for the whole run; later ones are dropped. The entry point makes the one registry of
// the process; the GUI thread and the core thread may both reach it, hence the lock.
class InstanceRegistry {
 public:
  // Registers instance when its type has none yet; returns the registered instance
  // (the new one, or the one that was there first).
  template <class T>
  std::shared_ptr<T> put(std::shared_ptr<T> instance) {
    if (!instance) throw std::invalid_argument("InstanceRegistry::put: null instance");
    std::lock_guard lock(_mutex);
    const auto [slot, inserted] = _instances.try_emplace(std::type_index(typeid(T)), instance);
    if (inserted) return instance;
    return std::static_pointer_cast<T>(slot->second);
  }

  // The registered instance of T, or null when there is none.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(_mutex);
    const auto found = _instances.find(std::type_index(typeid(T)));
    if (found == _instances.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex _mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> _instances;
};

}  // namespace skiffline
