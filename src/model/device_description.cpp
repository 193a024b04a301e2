/*
 * Copies one self-description into each outgoing message, so the messages agree on who this device
 * is. The conversions leave the description unchanged; the announcement adds its flags after the
 * shared copy.
 */
#include "model/device_description.hpp"

namespace skiffline {
namespace {

// The members the register, prepare-upload and announcement messages all carry, by name.
template <class Message>
Message describedAs(const DeviceDescription& self) {
  // Designated initializers need every Message to declare these members in this order, or the
  // instantiation fails to compile.
  return Message{
      .alias = self.alias,
      .version = self.version,
      .deviceModel = self.deviceModel,
      .deviceType = self.deviceType,
      .fingerprint = self.fingerprint,
      .port = self.port,
      .protocol = self.protocol,
      .download = self.download,
  };
}

}  // namespace

DeviceDescription DeviceDescription::served(std::string alias, std::string serverFingerprint,
                                             bool download) {
  // Version, port and protocol keep their defaults ("2.0", 0, https), so toRegisterDto on this
  // result would send port 0.
  return DeviceDescription{
      .alias = std::move(alias),
      .deviceModel = std::string(kThisDeviceModel),
      .deviceType = kServedDeviceType,
      .fingerprint = std::move(serverFingerprint),
      .download = download,
  };
}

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
  return describedAs<RegisterDto>(*this);
}

InfoRegisterDto DeviceDescription::toInfoRegisterDto() const {
  return describedAs<InfoRegisterDto>(*this);
}

MulticastDto DeviceDescription::toMulticastDto(bool announcement) const {
  auto message = describedAs<MulticastDto>(*this);
  // readDatagram takes either flag as a request for an answer, so a UDP answer needs both false.
  message.announcement = announcement;
  message.announce = announcement;
  return message;
}

}  // namespace skiffline
