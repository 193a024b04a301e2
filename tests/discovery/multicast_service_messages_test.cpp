// What discovery reads from a datagram and what it writes about this device. No sockets.

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "discovery/multicast_service.hpp"
#include "model/dto/api_route_builder.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {
namespace {

constexpr std::string_view kOwnFingerprint = "0WN";
const StoredSecurityContext kContext{.certificateHash = "C3RT"};

SingleListenerChannel<Device>& unusedChannel() {
  static SingleListenerChannel<Device> channel;
  return channel;
}

MulticastService serviceWithState(std::optional<ServerState> state) {
  return MulticastService(
      {DeviceType::headless, "headless"},
      {.serverState = [state] { return state; },
       .securityContext = []() -> const StoredSecurityContext& { return kContext; },
       .httpClient = []() -> HttpClient { throw std::logic_error("no calls here"); },
       .channel = &unusedChannel()});
}

TEST(ReadDatagram, RejectsWhatIsNotAnAnnouncementWithTheErrorText) {
  const std::pair<std::string, std::string> cases[] = {
      {"bad UTF-8", "{\"alias\":\"A\xff\",\"fingerprint\":\"F\"}"},
      {"not JSON", "hello"},
      {"an array", "[{\"alias\":\"A\",\"fingerprint\":\"F\"}]"},
      {"no fingerprint", "{\"alias\":\"A\"}"},
      {"null alias", "{\"alias\":null,\"fingerprint\":\"F\"}"},
  };
  for (const auto& [name, payload] : cases) {
    const auto reading = readDatagram(payload, "10.0.0.7", kOwnFingerprint);
    const auto* bad = std::get_if<BadDatagram>(&reading);
    ASSERT_NE(bad, nullptr) << name;
    EXPECT_FALSE(bad->error.empty()) << name;
  }
}

TEST(ReadDatagram, RecognisesOwnFingerprintOnly) {
  const auto own =
      readDatagram(R"({"alias":"Me","fingerprint":"0WN"})", "10.0.0.7", kOwnFingerprint);
  EXPECT_TRUE(std::holds_alternative<OwnDatagram>(own));
  const auto other =
      readDatagram(R"({"alias":"Me","fingerprint":"0wn"})", "10.0.0.7", kOwnFingerprint);
  EXPECT_TRUE(std::holds_alternative<HeardDevice>(other));
}

TEST(ReadDatagram, AnswersWhenEitherFlagIsTrue) {
  const std::pair<std::string, bool> cases[] = {
      {R"("announcement":true)", true},
      {R"("announce":true,"announcement":false)", true},
      {R"("announcement":true,"announce":true)", true},
      {R"("announcement":false,"announce":false)", false},
      {R"("announcement":null)", false},
      {R"("x":1)", false},
  };
  for (const auto& [flags, answered] : cases) {
    const auto payload = R"({"alias":"P","fingerprint":"F",)" + flags + "}";
    const auto reading = readDatagram(payload, "10.0.0.7", kOwnFingerprint);
    const auto* heard = std::get_if<HeardDevice>(&reading);
    ASSERT_NE(heard, nullptr) << flags;
    EXPECT_EQ(heard->wantsAnswer, answered) << flags;
  }
}

TEST(ReadDatagram, PeerSayingNothingIsRegisteredWithOnVersion1OverHttpsAt53317) {
  const auto reading = readDatagram(R"({"alias":"Quiet","fingerprint":"F","announce":true})",
                                    "10.0.0.7", kOwnFingerprint);
  const auto& device = std::get<HeardDevice>(reading).device;
  EXPECT_EQ(device, (Device{.ip = "10.0.0.7",
                            .version = "1.0",
                            .port = 53317,
                            .https = true,
                            .fingerprint = "F",
                            .alias = "Quiet",
                            .deviceModel = std::nullopt,
                            .deviceType = DeviceType::desktop,
                            .download = false}));
  EXPECT_EQ(ApiRoute::register_.target(device), "https://10.0.0.7:53317/api/skiffline/v1/register");
}

TEST(AnnouncementMessage, DescribesTheRunningServer) {
  auto service =
      serviceWithState(ServerState{.alias = "TAMBLIX-abc123", .port = 53317, .https = true});
  EXPECT_EQ(service.getMulticastDto(true),
            R"({"alias":"TAMBLIX-abc123","version":"2.0","deviceModel":"headless",)"
            R"("deviceType":"headless","fingerprint":"C3RT","port":53317,"protocol":"https",)"
            R"("download":false,"announcement":true,"announce":true})");
  EXPECT_EQ(boost::json::serialize(toJson(service.getRegisterDto())),
            R"({"alias":"TAMBLIX-abc123","version":"2.0","deviceModel":"headless",)"
            R"("deviceType":"headless","fingerprint":"C3RT","port":53317,"protocol":"https",)"
            R"("download":false})");
}

TEST(AnnouncementMessage, FallsBackWhenTheServerHasNoState) {
  auto service = serviceWithState(std::nullopt);
  EXPECT_EQ(service.getMulticastDto(false),
            R"({"alias":"unknown alias","version":"2.0","deviceModel":"headless",)"
            R"("deviceType":"headless","fingerprint":"C3RT","port":53317,"protocol":"https",)"
            R"("download":false,"announcement":false,"announce":false})");
  const auto registerDto = service.getRegisterDto();
  EXPECT_EQ(registerDto.alias, "settings.alias");
  EXPECT_EQ(registerDto.port, 53317);
  EXPECT_EQ(registerDto.protocol, ProtocolType::https);
  EXPECT_EQ(registerDto.download, false);
}

TEST(AnnouncementMessage, FollowsProtocolPortAndWebSendOfTheState) {
  auto service = serviceWithState(
      ServerState{.alias = "A", .port = 8080, .https = false, .webSendState = WebSendState{}});
  const auto json = boost::json::parse(service.getMulticastDto(true)).as_object();
  EXPECT_EQ(json.at("protocol"), "http");
  EXPECT_EQ(json.at("port"), 8080);
  EXPECT_EQ(json.at("download"), true);
}

}  // namespace
}  // namespace skiffline
