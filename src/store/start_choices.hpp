#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/kept_identity.hpp"
#include "store/settings.hpp"
#include "store/trusted_devices.hpp"
#include "store/store_folders.hpp"

namespace skiffline {

// What an entry point takes from what the user chose before it starts its core.
struct StartChoices {
  Settings settings{};
  // Kept from the moment a name is chosen; none: new key pairs for this run, as always.
  std::optional<KeptIdentity> identity{};
  // Never null.
  std::shared_ptr<TrustedDevices> trusted{};
  // One line for each file that could not be used (the defaults stand in for it).
  std::vector<std::string> problems{};
};

// Reads the settings and, when a name is chosen, the kept identity (made and kept now when
// there is none yet). Never throws: what fails is a line of `problems`.
StartChoices loadStartChoices(const StoreFolders& folders);

}  // namespace skiffline
