#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/device.hpp"
#include "model/device_type.hpp"
#include "model/mapping/mapping.hpp"
#include "model/protocol_type.hpp"

namespace skiffline {

// The sender's self-description inside an upload preparation request. Only ever decoded.
struct InfoRegisterDto {
  std::string alias{};
  std::optional<std::string> version{};
  std::optional<std::string> deviceModel{};
  std::optional<DeviceType> deviceType{};
  std::optional<std::string> fingerprint{};
  std::optional<std::int64_t> port{};
  std::optional<ProtocolType> protocol{};
  std::optional<bool> download{};
};
SKIFFLINE_RECORD(InfoRegisterDto, alias, version, deviceModel, deviceType, fingerprint, port,
                 protocol, download);

// As toDevice(const RegisterDto&, ...), except that a missing fingerprint becomes "".
[[nodiscard]] Device toDevice(const InfoRegisterDto& dto, std::string ip);

}  // namespace skiffline
