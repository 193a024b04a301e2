#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/state/stored_security_context.hpp"

// This device's identity kept between runs, once its user has chosen a name or trusted a
// device: the server's context and the device's own, in identity.json of the data folder
// (mode 0600, its folder 0700). Peers that trusted this device know it again by these keys.
namespace skiffline {

inline constexpr std::string_view kIdentityFileName = "identity.json";

struct KeptIdentity {
  StoredSecurityContext server{};
  StoredSecurityContext device{};
};

struct IdentityRead {
  std::optional<KeptIdentity> identity{};
  // One line when the file is there but cannot be used; empty otherwise.
  std::string problem{};
};

// Reads the identity of a data folder; never throws. Each context's fingerprint is computed
// anew from its certificate, and a key that does not belong to its certificate makes the file
// unusable.
IdentityRead readKeptIdentity(const std::filesystem::path& dataFolder);

// Writes it (mode 0600). A damaged file there is moved aside first. Throws std::system_error.
void writeKeptIdentity(const std::filesystem::path& dataFolder, const KeptIdentity& identity);

// The identity of the data folder, or, when there is none (or it is damaged), two new contexts,
// kept there at once. Throws std::system_error when they cannot be written, OpenSslError when
// they cannot be made. `problem` gets the line about a damaged file.
KeptIdentity keptOrNewIdentity(const std::filesystem::path& dataFolder, std::string& problem);

}  // namespace skiffline
