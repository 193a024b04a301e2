#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/device.hpp"
#include "model/device_type.hpp"
#include "model/mapping/mapping.hpp"
#include "model/protocol_type.hpp"

namespace skiffline {

// The body of a register request, sent to announcing peers and received from them.
struct RegisterDto {
  std::string alias{};
  std::optional<std::string> version{};
  std::optional<std::string> deviceModel{};
  std::optional<DeviceType> deviceType{};
  std::string fingerprint{};
  std::optional<std::int64_t> port{};
  std::optional<ProtocolType> protocol{};
  std::optional<bool> download{};
};
SKIFFLINE_RECORD(RegisterDto, alias, version, deviceModel, deviceType, fingerprint, port, protocol,
                 download);

// The Device a received register message describes; ip is the address it came from.
// Missing values take their fallbacks: version "1.0", port 53317, HTTPS unless the
// protocol is http, kind desktop, no download. Alias and model are cut to
// kMaxAliasCharacters.
[[nodiscard]] Device toDevice(const RegisterDto& dto, std::string ip);

}  // namespace skiffline
