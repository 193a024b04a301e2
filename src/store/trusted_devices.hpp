#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The devices the user trusts, known by the fingerprint of the key each proved, kept in
// trusted.json of the data folder (mode 0600). An alias is only what the device was called
// when it was trusted: it never makes a device trusted.
namespace skiffline {

inline constexpr std::string_view kTrustedFileName = "trusted.json";

struct TrustedDevice {
  std::string fingerprint;  // 64 upper-case hex digits
  std::string alias;        // as it was called when trusted
};

// A short code from two fingerprints, the same whichever side computes it: the user compares
// it on both screens. Eight upper-case hex digits in two groups ("1A2B 3C4D").
std::string verificationCode(std::string_view ours, std::string_view theirs);

// Thread-safe: the core asks it about offers while the user trusts or forgets devices.
class TrustedDevices {
 public:
  // Reads the file now; a damaged one trusts nobody, problem() says why, and it is moved aside
  // when a device is next trusted or forgotten.
  explicit TrustedDevices(std::filesystem::path dataFolder);

  std::vector<TrustedDevice> devices() const;
  std::optional<TrustedDevice> withFingerprint(std::string_view fingerprint) const;
  // The trusted device that went by this alias (case-insensitive), if any.
  std::optional<TrustedDevice> withAlias(std::string_view alias) const;
  std::string problem() const;
  bool empty() const;

  // Trusts (or renames) the device of that fingerprint and keeps it. Throws std::system_error.
  void trust(const TrustedDevice& device);
  // Forgets every device that went by `alias` (case-insensitive); how many. Throws
  // std::system_error when the file cannot be written.
  std::size_t remove(std::string_view alias);

 private:
  void save();

  std::filesystem::path _file;
  mutable std::mutex _mutex;
  std::vector<TrustedDevice> _devices;
  std::string _problem;
};

}  // namespace skiffline
