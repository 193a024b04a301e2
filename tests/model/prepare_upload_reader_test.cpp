#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/dto/prepare_upload_reader.hpp"
#include "model/dto/prepare_upload_request_dto.hpp"

namespace skiffline {
namespace {

// What a request came to: the sender's alias and the files in order, or that it failed.
struct Outcome {
  bool failed = false;
  std::string alias;
  std::vector<FileDto> files;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (outcome.failed) return out << "failed";
  out << outcome.alias << ":";
  for (const auto& file : outcome.files) out << " " << file;
  return out;
}

Outcome decodedWhole(const std::string& text) {
  try {
    const auto request = decodeJsonText<PrepareUploadRequestDto>(text);
    Outcome outcome{.failed = false, .alias = request.info.alias, .files = {}};
    for (const auto& [key, file] : request.files) outcome.files.push_back(file);
    return outcome;
  } catch (const MappingError&) {
    return Outcome{.failed = true, .alias = {}, .files = {}};
  }
}

Outcome readInPieces(const std::string& text, std::size_t piece) {
  Outcome outcome;
  PrepareUploadReader reader({
      .file = [&outcome](FileDto file) { outcome.files.push_back(std::move(file)); },
      .restart = [&outcome] { outcome.files.clear(); },
  });
  try {
    for (std::size_t at = 0; at < text.size(); at += piece)
      reader.write(std::string_view(text).substr(at, piece));
    outcome.alias = reader.finish().alias;
    return outcome;
  } catch (const MappingError&) {
    return Outcome{.failed = true, .alias = {}, .files = {}};
  }
}

std::string file(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","fileName":")" + name + R"(","size":3,"fileType":"text"})";
}

// The reader comes to what decoding the whole text comes to, however the text is cut: byte by
// byte (every key and string in parts), in pieces that split members, and whole.
TEST(PrepareUploadReader, ComesToWhatTheWholeTextDecodesTo) {
  registerFileDtoMapper();
  const std::string a = file("a", "a.txt");
  const std::string b = file("b", "dir/b.txt");
  const std::string cases[] = {
      // Plain, and with members the request does not know (kept out of the files).
      R"({"info":{"alias":"S"},"files":{"a":)" + a + R"(,"b":)" + b + "}}",
      R"({"files":{"a":)" + a + R"(},"info":{"alias":"S","deviceModel":null},"x":[{"files":{}}]})",
      R"({"info":{"alias":"S"},"files":{"a":{"id":"a","fileName":"n","size":1,"fileType":"image/png",)"
      R"("metadata":{"modified":"x","deep":[[{"files":1}]]},"preview":"hi"}}})",
      // "files" again: the last one counts, whether it is an object or not.
      R"({"info":{"alias":"S"},"files":{"a":)" + a + R"(},"files":{"b":)" + b + "}}",
      R"({"info":{"alias":"S"},"files":[1],"files":{"b":)" + b + "}}",
      R"({"info":{"alias":"S"},"files":{"a":)" + a + R"(},"files":"none"})",
      // A key written with escapes is the same key.
      R"({"info":{"alias":"S"},"fil\u0065s":{"a":)" + a + "}}",
      R"({"info":{"alias":"S\"\u00e9"},"files":{"\u0061":)" + a + "}}",
      // No files: decoded, refused later by whoever needs files.
      R"({"info":{"alias":"S"},"files":{}})",
      R"(  {"info":{"alias":"S"},"files":{"a":)" + a + "}}  \n",
      // Failures: a file that is not one, a type tag among the files, the request's own members,
      // and text that is not one JSON object.
      R"({"info":{"alias":"S"},"files":{"a":null}})",
      R"({"info":{"alias":"S"},"files":{"a":[1,2]}})",
      R"({"info":{"alias":"S"},"files":{"a":{"id":"a","fileName":"n","size":"3","fileType":"text"}}})",
      R"({"info":{"alias":"S"},"files":{"__type":)" + b + R"(,"a":)" + a + "}}",
      R"({"info":{"alias":"S"},"files":{"a":{"__type":"FileDto","id":"a","fileName":"n","size":1,"fileType":"text"}}})",
      R"({"info":{"alias":"S"},"files":{"a":{"__type":"Device","id":"a","fileName":"n","size":1,"fileType":"text"}}})",
      R"({"info":{"fingerprint":"F"},"files":{"a":)" + a + "}}",
      R"({"info":{"alias":"S"}})",
      R"({"info":{"alias":"S"},"files":{"a":)" + a + "}",
      R"({"info":{"alias":"S"},"files":{"a":)" + a + "}}x",
      R"({"info":{"alias":"S"},"files":{"a":)" + a + "}}{}",
      R"({"info":{"alias":"S"},"files":{"a":)" + a + ",}}",
      "[{\"files\":{}}]",
      "\"files\"",
      "{\"info\":{\"alias\":\"\xff\"},\"files\":{}}",
      "",
  };
  for (const auto& text : cases) {
    const auto expected = decodedWhole(text);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
      EXPECT_EQ(readInPieces(text, piece), expected) << text << " in pieces of " << piece;
    }
  }
  EXPECT_FALSE(decodedWhole(cases[0]).failed);
  EXPECT_TRUE(decodedWhole(cases[10]).failed);
}

}  // namespace
}  // namespace skiffline
