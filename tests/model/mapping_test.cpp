// The rules every record follows: JSON members, decoding (lenient conversions, "__type",
// error paths), and strict parsing of wire text.

#include <string>

#include <gtest/gtest.h>

#include "model/dto/info_dto.hpp"
#include "model/dto/multicast_dto.hpp"
#include "model/dto/prepare_upload_request_dto.hpp"
#include "model/dto/prepare_upload_response_dto.hpp"
#include "model/dto/receive_request_response_dto.hpp"
#include "model/dto/register_dto.hpp"

namespace skiffline {
namespace {

// The result is compact text with members in the order they were written, so the expected strings
// below pin order and spacing as well as values.
std::string encoded(const auto& record) {
  return boost::json::serialize(toJson(record));
}

// The message of the MappingError that decoding text throws, or "" when it decodes.
template <class T>
std::string decodeError(std::string_view text) {
  try {
    (void)decodeJsonText<T>(text);
    return "";
  } catch (const MappingError& error) {
    // Catches nothing but MappingError. An exception of another type leaves this helper and fails
    // the test, so the error tests also pin the type that is thrown.
    return error.what();
  }
}

class Mapping : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so registerFileDtoMapper is called many times in one
  // process and has to tolerate repeats.
  void SetUp() override { registerFileDtoMapper(); }
};

// Whole strings are compared, so a reordered or dropped member fails. The first record leaves
// deviceModel unset and expects an explicit null in its declared place.
TEST_F(Mapping, EncodesEveryMemberInDeclaredOrderWithNullsWritten) {
  EXPECT_EQ(encoded(InfoDto{.alias = "Desk",
                            .version = "2.0",
                            .deviceType = DeviceType::headless,
                            .fingerprint = "F1",
                            .download = false}),
            R"({"alias":"Desk","version":"2.0","deviceModel":null,"deviceType":"headless",)"
            R"("fingerprint":"F1","download":false})");
  EXPECT_EQ(encoded(MulticastDto{.alias = "A",
                                 .version = "2.0",
                                 .deviceModel = "headless",
                                 .deviceType = DeviceType::headless,
                                 .fingerprint = "F",
                                 .port = 53317,
                                 .protocol = ProtocolType::https,
                                 .download = false,
                                 .announcement = true,
                                 .announce = true}),
            R"({"alias":"A","version":"2.0","deviceModel":"headless","deviceType":"headless",)"
            R"("fingerprint":"F","port":53317,"protocol":"https","download":false,)"
            R"("announcement":true,"announce":true})");
}

// The keys go in as "b" then "a", so a map that sorted its keys would fail here.
TEST_F(Mapping, EncodesMapsInInsertionOrderAndNestedFilesByTheirOwnMapper) {
  EXPECT_EQ(encoded(PrepareUploadResponseDto{.sessionId = "s",
                                             .files = {{"b", "token-b"}, {"a", "token-a"}}}),
            R"({"sessionId":"s","files":{"b":"token-b","a":"token-a"}})");
  // The two nested records treat unset members differently: info writes each as null, while the
  // file has no "hash" or "preview" member in its text at all. The file sets no fileType, yet it
  // is written as "text/plain".
  const ReceiveRequestResponseDto answer{
      .info = {.alias = "Me"},
      .sessionId = "10.0.0.2",
      .files = {{"f1", FileDto{.id = "f1", .fileName = "a.txt", .size = 3}}}};
  EXPECT_EQ(encoded(answer),
            R"({"info":{"alias":"Me","version":null,"deviceModel":null,"deviceType":null,)"
            R"("fingerprint":null,"download":null},"sessionId":"10.0.0.2",)"
            R"("files":{"f1":{"id":"f1","fileName":"a.txt","size":3,"fileType":"text/plain"}}})");
}

// The alias holds a non-ASCII letter and deviceModel stays unset, so the round trip also covers
// UTF-8 text and a null that has to come back as an empty optional.
TEST_F(Mapping, EncodedRecordDecodesToAnEqualRecord) {
  const RegisterDto original{.alias = "Ä phone",
                             .version = "2.0",
                             .deviceType = DeviceType::mobile,
                             .fingerprint = "F",
                             .port = 53318,
                             .protocol = ProtocolType::http,
                             .download = true};
  EXPECT_EQ(decodeJsonText<RegisterDto>(encoded(original)), original);
}

// An absent key and an explicit null must give the same message, so both inputs are compared with
// one expected string. It names the record type in parentheses, then the key.
TEST_F(Mapping, MissingOrNullRequiredMemberFailsWithItsKey) {
  const std::string expected =
      "Failed to decode (RegisterDto).fingerprint: Parameter fingerprint is missing.";
  EXPECT_EQ(decodeError<RegisterDto>(R"({"alias":"A"})"), expected);
  EXPECT_EQ(decodeError<RegisterDto>(R"({"alias":"A","fingerprint":null})"), expected);
  EXPECT_EQ(decodeError<MulticastDto>(R"({"fingerprint":"F"})"),
            "Failed to decode (MulticastDto).alias: Parameter alias is missing.");
}

// Both forms appear in one input: version and deviceType are null, while deviceModel, port,
// protocol and download are absent. All must equal members never set.
TEST_F(Mapping, MissingOrNullNullableMemberDecodesAsNull) {
  const auto dto = decodeJsonText<RegisterDto>(
      R"({"alias":"A","fingerprint":"F","version":null,"deviceType":null})");
  EXPECT_EQ(dto, (RegisterDto{.alias = "A", .fingerprint = "F"}));
}

// The unknown member holds a nested object and array, so its whole value has to be skipped, and
// "announce" after it must still be read.
TEST_F(Mapping, UnknownMembersAreIgnored) {
  const auto dto = decodeJsonText<MulticastDto>(
      R"({"alias":"A","fingerprint":"F","newerField":{"x":[1,2]},"announce":true})");
  EXPECT_EQ(dto, (MulticastDto{.alias = "A", .fingerprint = "F", .announce = true}));
}

struct Conversion {
  // Raw JSON that is spliced in unquoted, so a string value carries its own quotes. It must also
  // supply "alias", which the record requires.
  std::string member;  // "name":value, added to a valid RegisterDto
  // The decoded member as text, in the form decodedMember gives it.
  std::string expected;
};

// Decodes the fragment next to a fixed fingerprint and returns one member as text. The fragment's
// own keys choose which: port first, then download, otherwise alias. A fragment with both alias
// and port therefore reports the port.
std::string decodedMember(const std::string& member) {
  const auto dto = decodeJsonText<RegisterDto>(R"({"fingerprint":"F",)" + member + "}");
  if (member.find(R"("port")") != std::string::npos) {
    return dto.port ? std::to_string(*dto.port) : "null";
  }
  if (member.find(R"("download")") != std::string::npos) {
    return dto.download ? (*dto.download ? "true" : "false") : "null";
  }
  return dto.alias;
}

// Halves round away from zero (2.5 gives 3, -2.5 gives -3), and numeric text may have spaces
// around it or an exponent (" 1e3 " gives 1000). For a bool, a nonzero number such as 0.5 is true,
// while the strings "True" and "1" decode as false instead of failing. A value that is no string
// becomes its JSON text when a string is wanted.
TEST_F(Mapping, ConvertsScalarValuesLeniently) {
  const Conversion cases[] = {
      {R"("alias":"A","port":"53317")", "53317"},
      {R"("alias":"A","port":2.5)", "3"},
      {R"("alias":"A","port":-2.5)", "-3"},
      {R"("alias":"A","port":2.0)", "2"},
      {R"("alias":"A","port":" 1e3 ")", "1000"},
      {R"("alias":"A","download":1)", "true"},
      {R"("alias":"A","download":0)", "false"},
      {R"("alias":"A","download":0.5)", "true"},
      {R"("alias":"A","download":"true")", "true"},
      {R"("alias":"A","download":"True")", "false"},
      {R"("alias":"A","download":"1")", "false"},
      {R"("alias":7)", "7"},
      {R"("alias":true)", "true"},
      {R"("alias":2.5)", "2.5"},
      {R"("alias":[1,{"a":null}])", R"([1,{"a":null}])"},
  };
  for (const auto& [member, expected] : cases) {
    EXPECT_EQ(decodedMember(member), expected) << member;
  }
}

// The quoted entries are JSON strings and the others bare JSON values. "12abc" shows that a
// numeric prefix is not enough. The last two are numbers outside the signed 64-bit range:
// 9223372036854775808 is one more than its maximum.
TEST_F(Mapping, IntegerThatIsNoNumberFailsWithItsPath) {
  const char* const cases[] = {R"("abc")", R"("")", R"("12abc")",         "true",
                               "{}",       "[]",    R"("NaN")",           R"("-inf")",
                               R"("+-5")", "1e300", "9223372036854775808"};
  for (const char* value : cases) {
    const std::string error = decodeError<RegisterDto>(
        std::string(R"({"alias":"A","fingerprint":"F","port":)") + value + "}");
    // Compares just the path, because the reason after it may differ from case to case.
    EXPECT_TRUE(error.starts_with("Failed to decode (RegisterDto).port: ")) << value << error;
  }
}

// Inside info the tag must be exactly "InfoRegisterDto": another record's name, a different case
// or a number fails. At the top level an unrelated name is accepted. A tag directly in the files
// map fails, although the same tag inside one of its entries is fine.
TEST_F(Mapping, TypeTagMustNameTheRecordExpectedAtItsPlace) {
  struct Case {
    std::string json;
    bool decodes;
  };
  // Shared by the last two cases, so that they differ in nothing but the tag's value.
  const std::string file = R"("id":"f","fileName":"a.txt","size":1,"fileType":"text/plain")";
  const Case cases[] = {
      {R"({"info":{"alias":"A","__type":"InfoRegisterDto"},"files":{}})", true},
      {R"({"__type":"Whatever","info":{"alias":"A"},"files":{}})", true},
      {R"({"info":{"alias":"A","__type":"RegisterDto"},"files":{}})", false},
      {R"({"info":{"alias":"A","__type":"infoRegisterDto"},"files":{}})", false},
      {R"({"info":{"alias":"A","__type":7},"files":{}})", false},
      {R"({"info":{"alias":"A"},"files":{"__type":"FileDto"}})", false},
      {R"({"info":{"alias":"A"},"files":{"k":{)" + file + R"(,"__type":"FileDto"}}})", true},
      {R"({"info":{"alias":"A"},"files":{"k":{)" + file + R"(,"__type":"InfoDto"}}})", false},
  };
  for (const auto& [json, decodes] : cases) {
    // An empty message means the text decoded, so this compares success with the expected flag.
    EXPECT_EQ(decodeError<PrepareUploadRequestDto>(json).empty(), decodes) << json;
  }
}

// Each step down adds ".member", followed by the record type in parentheses once decoding is
// inside that record. A map entry shows as ".value" and its key, here "k", is not reported.
TEST_F(Mapping, ErrorNamesThePathThroughNestedRecordsAndMaps) {
  EXPECT_EQ(decodeError<PrepareUploadRequestDto>(R"({"info":{"version":"2.0"},"files":{}})"),
            "Failed to decode (PrepareUploadRequestDto).info(InfoRegisterDto).alias: "
            "Parameter alias is missing.");
  // A file's size is strict: the string "12" is refused, whereas a port accepts numeric text. The
  // path stops at the file and the message itself names the member.
  EXPECT_EQ(decodeError<PrepareUploadRequestDto>(
                R"({"info":{"alias":"A"},"files":{"k":{"id":"f","fileName":"a",)"
                R"("size":"12","fileType":"text/plain"}}})"),
            "Failed to decode (PrepareUploadRequestDto).files.value(FileDto): "
            "Member size must be an integer.");
  EXPECT_EQ(decodeError<PrepareUploadRequestDto>(
                R"({"info":{"alias":"A","__type":"RegisterDto"},"files":{}})"),
            "Failed to decode (PrepareUploadRequestDto).info: "
            "The type tag \"__type\" does not name InfoRegisterDto.");
  EXPECT_EQ(decodeError<PrepareUploadRequestDto>(R"({"info":{"alias":"A"},"files":[]})"),
            "Failed to decode (PrepareUploadRequestDto).files: Expected a JSON object.");
  EXPECT_EQ(decodeError<PrepareUploadRequestDto>(R"({"info":{"alias":"A"},"files":{"k":null}})"),
            "Failed to decode (PrepareUploadRequestDto).files.value: Value is missing.");
}

// Covers text that is not JSON, valid JSON that is no object, and extensions a tolerant parser
// might allow: trailing text, a trailing comma and a comment. The last four are broken Unicode, as
// raw bytes or as an escape.
TEST_F(Mapping, WireTextMustBeWellFormedJsonObject) {
  const std::string cases[] = {
      "",
      "[]",
      R"("text")",
      R"({"alias":"A","fingerprint":"F"} trailing)",
      R"({"alias":"A","fingerprint":"F",})",
      R"({"alias":"A","fingerprint":"F"/*note*/})",
      "{\"alias\":\"\xff\",\"fingerprint\":\"F\"}",          // invalid byte
      "{\"alias\":\"\xc0\xaf\",\"fingerprint\":\"F\"}",      // overlong encoding
      "{\"alias\":\"\xed\xa0\x80\",\"fingerprint\":\"F\"}",  // encoded surrogate
      R"({"alias":"\ud800","fingerprint":"F"})",             // lone surrogate escape
  };
  for (const auto& text : cases) {
    // The colon straight after the record name shows that the failure belongs to the text as a
    // whole and not to one member.
    EXPECT_TRUE(decodeError<RegisterDto>(text).starts_with("Failed to decode (RegisterDto): "))
        << text;
  }
}

TEST_F(Mapping, LastOfDuplicateMembersWins) {
  EXPECT_EQ(decodeJsonText<RegisterDto>(R"({"alias":"A","alias":"B","fingerprint":"F"})").alias,
            "B");
}

}  // namespace
}  // namespace skiffline
