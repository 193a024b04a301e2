#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/device_type.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {

// What a device is taken to speak and listen on when its message does not say.
inline constexpr std::string_view kFallbackProtocolVersion = "1.0";
inline constexpr std::int64_t kFallbackDevicePort = 53317;
// A peer's alias and model are cut to this many characters where they come in (register,
// upload preparation, announcements): they are names to show, and uncut one peer could make
// us keep, log and show megabytes of them.
inline constexpr std::size_t kMaxAliasCharacters = 256;

// Another device on the network, made from a discovery or register message
// (toDevice in model/dto/). Encoded, printed and compared as a record; never decoded.
struct Device {
  std::string ip{};
  std::string version{};
  std::int64_t port = 0;
  bool https = true;
  std::string fingerprint{};
  std::string alias{};
  std::optional<std::string> deviceModel{};
  DeviceType deviceType = DeviceType::desktop;
  bool download = false;
};
SKIFFLINE_RECORD(Device, ip, version, port, https, fingerprint, alias, deviceModel, deviceType,
                 download);

}  // namespace skiffline
