#include "store/trusted_devices.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/json/array.hpp>
#include <openssl/sha.h>

#include "store/json_file.hpp"

namespace skiffline {
namespace {

bool sameAlias(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isFingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string verificationCode(std::string_view ours, std::string_view theirs) {
  const auto [first, second] = std::minmax(ours, theirs);
  const std::string joined = std::string(first) + ":" + std::string(second);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string code;
  for (int i = 0; i < 4; ++i) {
    if (i == 2) code += ' ';
    code += kHex[digest[i] >> 4];
    code += kHex[digest[i] & 0xF];
  }
  return code;
}

TrustedDevices::TrustedDevices(std::filesystem::path dataFolder)
    : _file(std::move(dataFolder) / kTrustedFileName) {
  auto read = readJsonFile(_file);
  if (read.state == JsonFileRead::State::damaged) {
    _problem = read.problem;
    return;
  }
  const auto* list = read.object.if_contains("devices");
  if (list == nullptr || !list->is_array()) return;
  for (const auto& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    const auto* fingerprint = entry.as_object().if_contains("fingerprint");
    const auto* alias = entry.as_object().if_contains("alias");
    if (!fingerprint || !fingerprint->is_string() || !isFingerprint(fingerprint->as_string()))
      continue;
    _devices.push_back(TrustedDevice{
        .fingerprint = std::string(fingerprint->as_string()),
        .alias = alias && alias->is_string() ? std::string(alias->as_string()) : std::string()});
  }
}

std::vector<TrustedDevice> TrustedDevices::devices() const {
  const std::lock_guard lock(_mutex);
  return _devices;
}

std::optional<TrustedDevice> TrustedDevices::withFingerprint(std::string_view fingerprint) const {
  const std::lock_guard lock(_mutex);
  for (const auto& device : _devices)
    if (device.fingerprint == fingerprint) return device;
  return std::nullopt;
}

std::optional<TrustedDevice> TrustedDevices::withAlias(std::string_view alias) const {
  const std::lock_guard lock(_mutex);
  for (const auto& device : _devices)
    if (sameAlias(device.alias, alias)) return device;
  return std::nullopt;
}

std::string TrustedDevices::problem() const {
  const std::lock_guard lock(_mutex);
  return _problem;
}

bool TrustedDevices::empty() const {
  const std::lock_guard lock(_mutex);
  return _devices.empty();
}

void TrustedDevices::trust(const TrustedDevice& device) {
  const std::lock_guard lock(_mutex);
  const auto known = std::find_if(_devices.begin(), _devices.end(), [&](const auto& d) {
    return d.fingerprint == device.fingerprint;
  });
  if (known != _devices.end()) {
    known->alias = device.alias;
  } else {
    _devices.push_back(device);
  }
  save();
}

std::size_t TrustedDevices::remove(std::string_view alias) {
  const std::lock_guard lock(_mutex);
  const auto before = _devices.size();
  std::erase_if(_devices, [&](const auto& d) { return sameAlias(d.alias, alias); });
  const auto removed = before - _devices.size();
  if (removed > 0) save();
  return removed;
}

// Under the lock.
void TrustedDevices::save() {
  boost::json::array list;
  for (const auto& device : _devices)
    list.push_back(boost::json::object{{"fingerprint", device.fingerprint}, {"alias", device.alias}});
  writeJsonFile(_file, {{"devices", std::move(list)}}, kPrivateFileMode);
  _problem.clear();
}

}  // namespace skiffline
