#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/device.hpp"
#include "model/device_type.hpp"
#include "model/mapping/mapping.hpp"
#include "model/protocol_type.hpp"

namespace skiffline {

// One UDP discovery datagram: an announcement (announcement or announce true) or an answer.
struct MulticastDto {
  std::string alias{};
  std::optional<std::string> version{};
  std::optional<std::string> deviceModel{};
  std::optional<DeviceType> deviceType{};
  std::string fingerprint{};
  std::optional<std::int64_t> port{};
  std::optional<ProtocolType> protocol{};
  std::optional<bool> download{};
  std::optional<bool> announcement{};
  std::optional<bool> announce{};  // older peers read this one; both carry the same flag
};
SKIFFLINE_RECORD(MulticastDto, alias, version, deviceModel, deviceType, fingerprint, port, protocol,
                 download, announcement, announce);

// The same conversion as for a RegisterDto; the announcement flags do not enter the Device.
[[nodiscard]] Device toDevice(const MulticastDto& dto, std::string ip);

}  // namespace skiffline
