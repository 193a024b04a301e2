#include <sstream>

#include <gtest/gtest.h>

#include "model/dto/api_route_builder.hpp"

namespace skiffline {
namespace {

Device peer(std::string ip, std::int64_t port, bool https, std::string version) {
  Device device;
  device.ip = std::move(ip);
  device.port = port;
  device.https = https;
  device.version = std::move(version);
  return device;
}

TEST(ApiRoute, RegisterTargetFollowsProtocolVersionAndAddress) {
  const struct {
    Device device;
    std::string expected;
  } cases[] = {
      {peer("192.168.1.20", 53317, true, "2.0"),
       "https://192.168.1.20:53317/api/skiffline/v2/register"},
      {peer("192.168.1.20", 53317, true, "1.0"),
       "https://192.168.1.20:53317/api/skiffline/v1/register"},
      {peer("192.168.1.20", 53317, true, "1.0.0"),
       "https://192.168.1.20:53317/api/skiffline/v2/register"},
      {peer("192.168.1.20", 53317, true, "1"),
       "https://192.168.1.20:53317/api/skiffline/v2/register"},
      {peer("192.168.1.20", 53317, true, ""),
       "https://192.168.1.20:53317/api/skiffline/v2/register"},
      {peer("10.0.0.7", 53317, false, "2.1"), "http://10.0.0.7:53317/api/skiffline/v2/register"},
      {peer("10.0.0.7", 8080, true, "2.0"), "https://10.0.0.7:8080/api/skiffline/v2/register"},
      {peer("fe80::1", 53317, true, "2.0"), "https://fe80::1:53317/api/skiffline/v2/register"},
  };
  for (const auto& [device, expected] : cases) {
    EXPECT_EQ(ApiRoute::register_.target(device), expected) << device.ip << " " << device.version;
  }
}

TEST(ApiRoute, RegisterCarriesItsPathsAndName) {
  EXPECT_EQ(ApiRoute::register_.v1Path(), "/api/skiffline/v1/register");
  EXPECT_EQ(ApiRoute::register_.v2Path(), "/api/skiffline/v2/register");
  std::ostringstream text;
  text << ApiRoute::register_;
  EXPECT_EQ(text.str(), "ApiRoute.register");
}

}  // namespace
}  // namespace skiffline
