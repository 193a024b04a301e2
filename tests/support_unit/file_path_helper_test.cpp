#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receive/file_path_helper.hpp"

namespace skiffline {
namespace {

using FilePathStringExt::withCount;

TEST(FileNaming, WithCountPutsTheNumberBeforeTheLowerCasedExtension) {
  struct Case {
    std::string name;
    std::int64_t count;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"photo.jpg", 2, "photo-2.jpg"},
      {"Photo.JPG", 2, "Photo-2.jpg"},
      {"notes", 2, "notes-2"},
      {"report-7.pdf", 2, "report-2.pdf"},
      {"archive.tar.gz", 2, "archive.tar-2.gz"},
      {".profile", 2, "-2.profile"},
      {"memo.", 2, "memo-2"},
      {"a.txt", 3, "a-3.txt"},
      {"a-2.txt", 3, "a-3.txt"},
      {"photo.jpg", 10, "photo-10.jpg"},
      // Only a final "-digits" is a count; the rest of the stem is kept as it is.
      {"v1-2-3.txt", 4, "v1-2-4.txt"},
      {"2024.log", 2, "2024-2.log"},
      {"-5.txt", 2, "-2.txt"},
      {"release-.zip", 2, "release--2.zip"},
      {"build-x1.bin", 2, "build-x1-2.bin"},
      // A line break in the stem defeats the count pattern, as in a regular expression.
      {"a\nb-7.txt", 2, "a\nb-7-2.txt"},
      {"Ünïcode-1.TXT", 2, "Ünïcode-2.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withCount(c.name, c.count), c.expected) << c.name << " #" << c.count;
  }
}

}  // namespace
}  // namespace skiffline
