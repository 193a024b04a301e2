#include "model/device_description.hpp"

namespace skiffline {

InfoDto DeviceDescription::toInfoDto() const {
  return InfoDto{
      .alias = alias,
      .version = version,
      .deviceModel = deviceModel,
      .deviceType = deviceType,
      .fingerprint = fingerprint,
      .download = download,
  };
}

RegisterDto DeviceDescription::toRegisterDto() const {
  return RegisterDto{
      .alias = alias,
      .version = version,
      .deviceModel = deviceModel,
      .deviceType = deviceType,
      .fingerprint = fingerprint,
      .port = port,
      .protocol = protocol,
      .download = download,
  };
}

InfoRegisterDto DeviceDescription::toInfoRegisterDto() const {
  return InfoRegisterDto{
      .alias = alias,
      .version = version,
      .deviceModel = deviceModel,
      .deviceType = deviceType,
      .fingerprint = fingerprint,
      .port = port,
      .protocol = protocol,
      .download = download,
  };
}

MulticastDto DeviceDescription::toMulticastDto(bool announcement) const {
  return MulticastDto{
      .alias = alias,
      .version = version,
      .deviceModel = deviceModel,
      .deviceType = deviceType,
      .fingerprint = fingerprint,
      .port = port,
      .protocol = protocol,
      .download = download,
      .announcement = announcement,
      .announce = announcement,
  };
}

}  // namespace skiffline
