#include "store/store_folders.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace skiffline {
namespace {

constexpr std::string_view kApplicationFolder = "skiffline";

std::filesystem::path baseFolder(const EnvironmentLookup& environment, std::string_view variable,
                                 const std::filesystem::path& fallback) {
  const auto value = environment(variable);
  if (value && !value->empty() && value->front() == '/') return *value;
  return fallback;
}

}  // namespace

StoreFolders storeFolders(const EnvironmentLookup& environment,
                          const AccountHomeLookup& accountHome) {
  const std::filesystem::path home = homeFolder(environment, accountHome);
  return StoreFolders{
      .config = baseFolder(environment, "XDG_CONFIG_HOME", home / ".config") / kApplicationFolder,
      .data = baseFolder(environment, "XDG_DATA_HOME", home / ".local" / "share") /
              kApplicationFolder,
  };
}

}  // namespace skiffline
