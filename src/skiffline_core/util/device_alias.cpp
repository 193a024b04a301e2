/*
 * Keeps the alias under a mutex and hands out copies, so threads never share the string itself.
 */
#include "skiffline_core/util/device_alias.hpp"

#include <mutex>

namespace skiffline {
namespace {
std::mutex aliasMutex;
std::string alias;
}  // namespace

void setDeviceAlias(std::string value) {
  std::lock_guard lock(aliasMutex);
  alias = std::move(value);
}

std::string deviceAlias() {
  std::lock_guard lock(aliasMutex);
  return alias;
}

}  // namespace skiffline
