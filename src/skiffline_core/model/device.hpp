#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

// Provisional: the records engineer replaces this file with the mapped record
// (keeping these names, field order and types).
namespace skiffline {

BOOST_DEFINE_ENUM_CLASS(DeviceType, mobile, desktop, web, headless, server)

struct Device {
  std::string ip;
  std::string version;
  std::int64_t port = 0;
  bool https = true;
  std::string fingerprint;
  std::string alias;
  std::optional<std::string> deviceModel;
  DeviceType deviceType = DeviceType::desktop;
  bool download = false;
};
BOOST_DESCRIBE_STRUCT(Device, (),
                      (ip, version, port, https, fingerprint, alias, deviceModel, deviceType,
                       download))

}  // namespace skiffline
