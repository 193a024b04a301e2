// Enumerations, the device record and the conversions from discovery messages.

#include <string>

#include <gtest/gtest.h>

#include "model/device.hpp"
#include "model/dto/info_register_dto.hpp"
#include "model/dto/multicast_dto.hpp"
#include "model/dto/register_dto.hpp"
#include "model/file_status.hpp"
#include "model/session_status.hpp"
#include "model/state/stored_security_context.hpp"

namespace skiffline {
namespace {

MulticastDto datagram(const std::string& extraMembers) {
  return decodeJsonText<MulticastDto>(R"({"alias":"Peer","fingerprint":"F")" + extraMembers + "}");
}

TEST(Enumerations, UnknownWireValuesFallBack) {
  const std::pair<const char*, DeviceType> deviceTypes[] = {
      {R"("mobile")", DeviceType::mobile},   {R"("headless")", DeviceType::headless},
      {R"("server")", DeviceType::server},   {R"("web")", DeviceType::web},
      {R"("Desktop")", DeviceType::desktop}, {R"("Mobile")", DeviceType::desktop},
      {R"("toaster")", DeviceType::desktop}, {"3", DeviceType::desktop},
      {R"({"a":1})", DeviceType::desktop},   {"true", DeviceType::desktop},
  };
  for (const auto& [wire, expected] : deviceTypes) {
    EXPECT_EQ(datagram(std::string(R"(,"deviceType":)") + wire).deviceType, expected) << wire;
  }
  const std::pair<const char*, ProtocolType> protocols[] = {
      {R"("http")", ProtocolType::http},  {R"("https")", ProtocolType::https},
      {R"("HTTP")", ProtocolType::https}, {R"("ftp")", ProtocolType::https},
      {"0", ProtocolType::https},
  };
  for (const auto& [wire, expected] : protocols) {
    EXPECT_EQ(datagram(std::string(R"(,"protocol":)") + wire).protocol, expected) << wire;
  }
}

TEST(Enumerations, TextFormIsTypeDotValue) {
  EXPECT_EQ(toString(DeviceType::mobile), "DeviceType.mobile");
  EXPECT_EQ(toString(ProtocolType::https), "ProtocolType.https");
  EXPECT_EQ(toString(SessionStatus::finishedWithErrors), "SessionStatus.finishedWithErrors");
  EXPECT_EQ(toString(FileStatus::queue), "FileStatus.queue");
}

TEST(ToDevice, BareRegisterMessageTakesTheFallbacks) {
  const auto dto = decodeJsonText<RegisterDto>(R"({"alias":"Peer","fingerprint":"F"})");
  EXPECT_EQ(toDevice(dto, "10.0.0.7"), (Device{.ip = "10.0.0.7",
                                               .version = "1.0",
                                               .port = 53317,
                                               .https = true,
                                               .fingerprint = "F",
                                               .alias = "Peer",
                                               .deviceModel = std::nullopt,
                                               .deviceType = DeviceType::desktop,
                                               .download = false}));
}

TEST(ToDevice, FullRegisterMessageIsTakenAsGiven) {
  const RegisterDto dto{.alias = "Peer",
                        .version = "2.0",
                        .deviceModel = "Pixel",
                        .deviceType = DeviceType::mobile,
                        .fingerprint = "F",
                        .port = 1234,
                        .protocol = ProtocolType::http,
                        .download = true};
  EXPECT_EQ(toDevice(dto, "10.0.0.7"), (Device{.ip = "10.0.0.7",
                                               .version = "2.0",
                                               .port = 1234,
                                               .https = false,
                                               .fingerprint = "F",
                                               .alias = "Peer",
                                               .deviceModel = "Pixel",
                                               .deviceType = DeviceType::mobile,
                                               .download = true}));
}

TEST(ToDevice, OnlyExactHttpTurnsHttpsOff) {
  const std::pair<const char*, bool> cases[] = {
      {R"(,"protocol":"http")", false}, {"", true},
      {R"(,"protocol":null)", true},    {R"(,"protocol":"https")", true},
      {R"(,"protocol":"HTTP")", true},
  };
  for (const auto& [members, https] : cases) {
    EXPECT_EQ(toDevice(datagram(members), "10.0.0.7").https, https) << members;
  }
}

TEST(ToDevice, MissingFingerprintIsEmptyOnlyForUploadSenders) {
  const auto info = decodeJsonText<InfoRegisterDto>(R"({"alias":"Peer","port":"53318"})");
  const Device device = toDevice(info, "10.0.0.7");
  EXPECT_EQ(device.fingerprint, "");
  EXPECT_EQ(device.port, 53318);
  EXPECT_THROW((void)decodeJsonText<RegisterDto>(R"({"alias":"Peer"})"), MappingError);
  EXPECT_THROW((void)decodeJsonText<MulticastDto>(R"({"alias":"Peer"})"), MappingError);
}

// Every message a peer describes itself with: the alias and the model are cut to 256
// characters, on a character boundary; shorter ones stay as they are.
TEST(ToDevice, AliasAndModelAreCutTo256CharactersFromEveryMessage) {
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
  const std::string cut = umlauts.substr(0, 2 * kMaxAliasCharacters);
  const struct {
    std::string alias;
    std::string expected;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a')},
      {std::string(255, 'a') + "\xF0\x9F\x93\xB7" + "b",
       std::string(255, 'a') + "\xF0\x9F\x93\xB7"},
      {umlauts, cut},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto members =
        R"({"alias":")" + c.alias + R"(","deviceModel":")" + c.alias + R"(","fingerprint":"F"})";
    for (const auto& device : {toDevice(decodeJsonText<RegisterDto>(members), "10.0.0.7"),
                               toDevice(decodeJsonText<MulticastDto>(members), "10.0.0.7"),
                               toDevice(decodeJsonText<InfoRegisterDto>(members), "10.0.0.7")}) {
      EXPECT_EQ(device.alias, c.expected) << c.alias.size();
      EXPECT_EQ(device.deviceModel, c.expected) << c.alias.size();
    }
  }
}

TEST(Device, TextFormListsFieldsInOrder) {
  const Device device{.ip = "10.0.0.7",
                      .version = "2.0",
                      .port = 53317,
                      .https = true,
                      .fingerprint = "F",
                      .alias = "Peer",
                      .deviceType = DeviceType::mobile};
  EXPECT_EQ(toString(device),
            "Device(ip: 10.0.0.7, version: 2.0, port: 53317, https: true, fingerprint: F, "
            "alias: Peer, deviceModel: null, deviceType: DeviceType.mobile, download: false)");
}

TEST(Device, NullModelDiffersFromGivenModel) {
  const Device withoutModel{.ip = "10.0.0.7", .alias = "Peer"};
  Device withModel = withoutModel;
  withModel.deviceModel = "Pixel";
  EXPECT_NE(withoutModel, withModel);
  EXPECT_EQ(withoutModel, (Device{.ip = "10.0.0.7", .alias = "Peer"}));
  EXPECT_EQ(hashCode(withoutModel), hashCode(Device{.ip = "10.0.0.7", .alias = "Peer"}));
}

TEST(StoredSecurityContext, TextFormHidesEveryValue) {
  const StoredSecurityContext context{.privateKey = "-----BEGIN RSA PRIVATE KEY-----",
                                      .publicKey = "pub",
                                      .certificate = "cert",
                                      .certificateHash = "AB12"};
  EXPECT_EQ(toString(context),
            "StoredSecurityContext(<privateKey>, <publicKey>, <certificate>, <certificateHash>)");
  EXPECT_NE(context, (StoredSecurityContext{.privateKey = "other",
                                            .publicKey = "pub",
                                            .certificate = "cert",
                                            .certificateHash = "AB12"}));
}

}  // namespace
}  // namespace skiffline
