// The files of a session or transfer, packed: each file reads back as it was put, by id and in
// the order offered, and a copy is untouched by changes to another.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/state/file_table.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::testing {
namespace {

const std::string kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every field set, and the ways a field can be kept: a path at the end of the name or not, a
// token as 16 bytes or as odd text, a name to save under that is the file's own or not.
TEST(FileTable, EachFileReadsBackAsItWasPut) {
  const std::vector<ReceivingFile> cases = {
      {},
      {.file = {.id = "x", .fileName = "a.txt", .size = 3}},
      {.file = {.id = "x",
                .fileName = "photos/2024/IMG_0001.jpg",
                .size = 1 << 20,
                .fileType = FileType::image,
                .hash = "abc",
                .preview = std::string(5000, 'p')},
       .status = FileStatus::finished,
       .desiredName = "photos/2024/IMG_0001.jpg",
       .path = "/home/u/Downloads/photos/2024/IMG_0001.jpg",
       .savedToGallery = true},
      {.file = {.id = "x", .fileName = "a.txt", .size = 3},
       .status = FileStatus::finished,
       .path = "/home/u/Downloads/a (2).txt"},
      {.file = {.id = "x", .fileName = "a.txt", .size = -1},
       .status = FileStatus::failed,
       .desiredName = "../out.txt",
       .errorMessage = "disk full"},
      {.file = {.id = "x", .fileName = "a.txt"}, .token = kToken, .desiredName = "a.txt"},
      {.file = {.id = "x", .fileName = "a.txt"}, .token = "t-1"},
      {.file = {.id = "x", .fileName = "a.txt"}, .token = "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {.file = {.id = "x", .fileName = "é/\\u202e.txt", .preview = ""},
       .path = "/d/",
       .errorMessage = ""},
      {.file = {.id = "x", .fileName = "a.txt"}, .path = "a.txt"},
  };
  for (const auto& given : cases) {
    FileTable table;
    // Written over a file of the same id that had everything else set.
    table.put("x", cases[2]);
    table.put("x", given);
    ASSERT_EQ(table.size(), 1u);
    auto expected = given;
    expected.file.id = "x";
    EXPECT_EQ(table.receiving("x"), expected) << toString(given);
    EXPECT_EQ(table.at(0).desiredName(), given.desiredName.value_or(given.file.fileName));
    EXPECT_EQ(table.at(0).tokenIs(given.token.value_or("")), given.token.has_value());
  }
}

TEST(FileTable, KeepsTheOfferedOrderAndFindsEveryIdAsItGrows) {
  FileTable table;
  constexpr int kFiles = 3000;  // many chunks, and an index grown several times
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(table.put(FileDto{.id = "id" + std::to_string(i), .fileName = std::to_string(i)}));
  }
  // A repeated id keeps its place and takes the later file.
  EXPECT_FALSE(table.put(FileDto{.id = "id7", .fileName = "later", .size = 9}));
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const auto id = "id" + std::to_string(i);
    ASSERT_EQ(table.positionOf(id), static_cast<std::size_t>(i));
    EXPECT_EQ(table.at(static_cast<std::size_t>(i)).id(), id);
  }
  EXPECT_EQ(table.receiving("id7").file.fileName, "later");
  EXPECT_FALSE(table.find("id3000").has_value());
  EXPECT_FALSE(table.find("").has_value());
  EXPECT_THROW((void)table.receiving("nope"), std::out_of_range);
}

// The screen holds a copy while the session goes on: neither sees the other's changes, and a
// copy read on another thread while the first is written reads what it was given.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(FileTable, ACopyStaysAsItWasWhileTheOtherChanges) {
  FileTable session;
  for (int i = 0; i < 600; ++i)
    session.put(FileDto{.id = "f" + std::to_string(i), .fileName = "d/" + std::to_string(i)});
  const FileTable shown = session;
  EXPECT_EQ(shown, session);
  std::thread reader([shown] {
    for (int round = 0; round < 20; ++round) {
      for (const auto row : shown) {
        ASSERT_EQ(row.status(), FileStatus::queue);
        ASSERT_FALSE(row.path().has_value());
      }
    }
  });
  for (std::size_t i = 0; i < session.size(); ++i) {
    session.setStatus(i, FileStatus::finished);
    session.setPath(i, "/home/u/Downloads/d/" + std::to_string(i) + (i % 2 ? " (1)" : ""));
    session.setBytes(i, i);
  }
  reader.join();
  EXPECT_NE(shown, session);
  EXPECT_EQ(shown.transfer("f5"), (TransferFile{.name = "d/5"}));
  EXPECT_EQ(session.transfer("f5"), (TransferFile{.name = "d/5",
                                                  .status = FileStatus::finished,
                                                  .bytes = 5,
                                                  .path = "/home/u/Downloads/d/5 (1)"}));
  EXPECT_EQ(session.receiving("f6").path, "/home/u/Downloads/d/6");
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// The 16 bytes of a given token are also those of the bytes received once it is used; a count
// written while it is still held leaves it intact.
TEST(FileTable, ATokenAndTheBytesSoFarDoNotOverwriteEachOther) {
  FileTable table;
  table.put(FileDto{.id = "f", .fileName = "a"});
  const auto token = newUuidV4Bytes();
  table.giveToken(0, token);
  EXPECT_EQ(table.at(0).token(), uuidText(token));
  EXPECT_EQ(table.at(0).bytes(), 0u);
  table.setBytes(0, 77);
  EXPECT_EQ(table.at(0).bytes(), 77u);
  EXPECT_TRUE(table.at(0).tokenIs(uuidText(token)));
  table.clearToken(0);
  EXPECT_FALSE(table.at(0).hasToken());
  EXPECT_FALSE(table.at(0).tokenIs(uuidText(token)));
  EXPECT_FALSE(table.at(0).tokenIs(""));
}

}  // namespace
}  // namespace skiffline::testing
