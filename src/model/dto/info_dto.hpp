#pragma once

#include <optional>
#include <string>

#include "model/device_type.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {

// This device's self-description in the info and register answers and in a browser
// download answer. Only ever encoded.
struct InfoDto {
  std::string alias{};
  std::optional<std::string> version{};
  std::optional<std::string> deviceModel{};
  std::optional<DeviceType> deviceType{};
  std::optional<std::string> fingerprint{};
  std::optional<bool> download{};
};
SKIFFLINE_RECORD(InfoDto, alias, version, deviceModel, deviceType, fingerprint, download);

}  // namespace skiffline
