#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/device_type.hpp"
#include "model/dto/info_dto.hpp"
#include "model/dto/info_register_dto.hpp"
#include "model/dto/multicast_dto.hpp"
#include "model/dto/register_dto.hpp"
#include "model/protocol_type.hpp"

namespace skiffline {

// The protocol version this device speaks and describes itself with.
inline constexpr std::string_view kProtocolVersion = "2.0";
// The model this device gives everywhere, and the kind it announces itself as; its server
// answers who it is as a desktop.
inline constexpr std::string_view kThisDeviceModel = "headless";
inline constexpr DeviceType kAnnouncedDeviceType = DeviceType::headless;
inline constexpr DeviceType kServedDeviceType = DeviceType::desktop;

// How this device describes itself to peers: the one description behind the info answer,
// the register call, the announcement and a prepare-upload's sender info. Each message takes
// the members it carries.
struct DeviceDescription {
  // This device as its server's info, register and browser download answers describe it.
  static DeviceDescription served(std::string alias, std::string serverFingerprint,
                                  bool download);

  std::string alias;
  std::string version{kProtocolVersion};
  std::string deviceModel;
  DeviceType deviceType = DeviceType::headless;
  std::string fingerprint;
  std::int64_t port = 0;
  ProtocolType protocol = ProtocolType::https;
  bool download = false;

  InfoDto toInfoDto() const;
  RegisterDto toRegisterDto() const;
  InfoRegisterDto toInfoRegisterDto() const;
  // Both flags carry `announcement`.
  MulticastDto toMulticastDto(bool announcement) const;
};

}  // namespace skiffline
