#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "model/dto/file_dto.hpp"
#include "model/dto/prepare_upload_request_dto.hpp"
#include "model/dto/receive_request_response_dto.hpp"

namespace skiffline {
namespace {

FileDto decodeFile(const std::string& json) {
  return FileDtoMapper::decode(boost::json::parse(json));
}

std::string withFileType(const std::string& fileType) {
  return R"({"id":"f","fileName":"a.bin","size":12,"fileType":)" + fileType + "}";
}

TEST(FileDto, DecodesKindFromMimeTypeOrValueName) {
  const std::pair<const char*, FileType> cases[] = {
      {R"("image/png")", FileType::image},
      {R"("IMAGE/PNG")", FileType::other},
      {R"("video/mp4")", FileType::video},
      {R"("application/pdf")", FileType::pdf},
      {R"("text/html")", FileType::text},
      {R"("application/vnd.android.package-archive")", FileType::apk},
      {R"("application/zip")", FileType::other},
      {R"("application/pdfx")", FileType::other},
      {R"("image")", FileType::image},
      {R"("Image")", FileType::other},
      {R"("apk")", FileType::apk},
      {R"("text")", FileType::text},
      {R"("document")", FileType::other},
      {R"("")", FileType::other},
  };
  for (const auto& [fileType, expected] : cases) {
    EXPECT_EQ(decodeFile(withFileType(fileType)).fileType, expected) << fileType;
  }
}

TEST(FileDto, DecodingIsStrict) {
  const std::string cases[] = {
      R"({"id":"f","fileName":"a","size":12})",
      withFileType("null"),
      withFileType("3"),
      R"({"id":"f","fileName":"a","size":"12","fileType":"text/plain"})",
      R"({"id":"f","fileName":"a","size":12.5,"fileType":"text/plain"})",
      R"({"id":"f","fileName":"a","size":12.0,"fileType":"text/plain"})",
      R"({"id":7,"fileName":"a","size":12,"fileType":"text/plain"})",
      R"({"fileName":"a","size":12,"fileType":"text/plain"})",
      R"({"id":"f","fileName":"a","size":12,"fileType":"text/plain","hash":5})",
      R"(["not an object"])",
  };
  for (const auto& json : cases) {
    EXPECT_THROW(decodeFile(json), MappingError) << json;
  }
  EXPECT_EQ(
      decodeFile(R"({"id":"f","fileName":"a","size":12,"fileType":"text/plain",)"
                 R"("hash":null,"preview":"hi","extra":1})"),
      (FileDto{
          .id = "f", .fileName = "a", .size = 12, .fileType = FileType::text, .preview = "hi"}));
}

TEST(FileDto, EncodesMimeOfItsNameAndLeavesOutNullMembers) {
  const FileDto file{.id = "f", .fileName = "Photo.JPG", .size = 5, .fileType = FileType::text};
  EXPECT_EQ(boost::json::serialize(FileDtoMapper::encode(file)),
            R"({"id":"f","fileName":"Photo.JPG","size":5,"fileType":"image/jpeg"})");
  FileDto withExtras = file;
  withExtras.hash = "h";
  withExtras.preview = "p";
  EXPECT_EQ(boost::json::serialize(FileDtoMapper::encode(withExtras)),
            R"({"id":"f","fileName":"Photo.JPG","size":5,"fileType":"image/jpeg",)"
            R"("hash":"h","preview":"p"})");
}

TEST(FileDto, LooksUpMimeByLowerCaseExtensionOrWholeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.apk", "application/vnd.android.package-archive"},
      {"clip.avi", "video/x-msvideo"},
      {"song.aac", "audio/aac"},
      {"Report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"folder/notes.md", "text/markdown"},
      {"README", "application/octet-stream"},
      {"png", "image/png"},
      {"PNG", "application/octet-stream"},
      {"image.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"file.unknownextension", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(lookupMime(name), mime) << name;
}

// Registration is process-wide and never undone, so the state before it is looked at in
// a child process of its own.
TEST(FileDtoMapperRegistry, NestedFileFailsClearlyUntilRegistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool registeredBefore = isFileDtoMapperRegistered();
        const std::string body =
            R"({"info":{"alias":"A"},"files":{"k":{"id":"f","fileName":"a.txt","size":1,)"
            R"("fileType":"text/plain"}}})";
        std::string decodeMessage;
        try {
          (void)decodeJsonText<PrepareUploadRequestDto>(body);
        } catch (const MappingError& error) {
          decodeMessage = error.what();
        }
        std::string encodeMessage;
        try {
          (void)toJson(ReceiveRequestResponseDto{.files = {{"f", FileDto{.id = "f"}}}});
        } catch (const MappingError& error) {
          encodeMessage = error.what();
        }
        registerFileDtoMapper();
        const bool decodesAfter = decodeJsonText<PrepareUploadRequestDto>(body).files.size() == 1;
        const bool ok = !registeredBefore &&
                        decodeMessage.starts_with(
                            "Failed to decode (PrepareUploadRequestDto).files.value(FileDto): "
                            "No mapper is registered for FileDto") &&
                        encodeMessage.starts_with("Failed to encode (FileDto): ") && decodesAfter;
        std::fprintf(stderr, "%s\n%s\n", decodeMessage.c_str(), encodeMessage.c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skiffline
