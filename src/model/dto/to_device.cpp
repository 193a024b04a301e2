/*
 * Turns the three kinds of received self-description into a Device through one shared template, so
 * that they get the same fallbacks and length limits. The toDevice overloads differ only in the
 * fingerprint, which deviceFrom takes separately because InfoRegisterDto may lack it.
 */
#include <string>
#include <utility>

#include "model/dto/info_register_dto.hpp"
#include "model/dto/multicast_dto.hpp"
#include "model/dto/register_dto.hpp"
#include "util/utf8.hpp"

namespace skiffline {
namespace {

// The fallbacks are fixed: they describe what a peer that says nothing speaks, not what
// this device speaks.
template <class Message>
Device deviceFrom(const Message& dto, std::string ip, std::string fingerprint) {
  // The initializers must keep Device's declaration order to compile. A missing protocol counts as
  // https. A missing deviceModel stays nullopt, distinct from an empty one.
  return Device{
      .ip = std::move(ip),
      .version = dto.version.value_or(std::string(kFallbackProtocolVersion)),
      .port = dto.port.value_or(kFallbackDevicePort),
      .https = dto.protocol.value_or(ProtocolType::https) == ProtocolType::https,
      .fingerprint = std::move(fingerprint),
      .alias = truncateUtf8(dto.alias, kMaxAliasCharacters),
      .deviceModel = dto.deviceModel
                         ? std::optional(truncateUtf8(*dto.deviceModel, kMaxAliasCharacters))
                         : std::nullopt,
      .deviceType = dto.deviceType.value_or(DeviceType::desktop),
      .download = dto.download.value_or(false),
  };
}

}  // namespace

Device toDevice(const RegisterDto& dto, std::string ip) {
  return deviceFrom(dto, std::move(ip), dto.fingerprint);
}

Device toDevice(const MulticastDto& dto, std::string ip) {
  return deviceFrom(dto, std::move(ip), dto.fingerprint);
}

Device toDevice(const InfoRegisterDto& dto, std::string ip) {
  return deviceFrom(dto, std::move(ip), dto.fingerprint.value_or(std::string()));
}

}  // namespace skiffline
