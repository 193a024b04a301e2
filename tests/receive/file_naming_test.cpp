#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receive/file_naming.hpp"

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

// Short limits keep the cases readable; the file system's is 255 bytes.
TEST(FileNaming, NumberedNameShortensTheStemAndKeepsExtensionAndCount) {
  struct Case {
    std::string name;
    std::int64_t count;
    std::size_t maxBytes;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"photo.jpg", 1, 20, "photo.jpg"},
      {"photo.jpg", 2, 20, "photo-2.jpg"},
      {"abcdefghijklmnop.txt", 1, 12, "abcdefgh.txt"},
      {"abcdefghijklmnop.TXT", 1, 12, "abcdefgh.TXT"},
      {"abcdefghijklmnop.TXT", 2, 12, "abcdef-2.txt"},
      {"abcdefghijklmnop.txt", 1000, 12, "abc-1000.txt"},
      {"abcdefghij-7.txt", 3, 12, "abcdef-3.txt"},
      {"abcdefghijklmnop", 1, 12, "abcdefghijkl"},
      {"abcdefghijklmnop", 2, 12, "abcdefghij-2"},
      {"abcdefghijklmnop.", 1, 12, "abcdefghijk."},
      {"abcdefghijklmnop.", 2, 12, "abcdefghij-2"},
      // Cut between characters: "ж" is two bytes, "€" three.
      {"жжжжжжжж.txt", 1, 11, "жжж.txt"},
      {"€€€€.txt", 1, 12, "€€.txt"},
      {"€€€€.txt", 2, 12, "€€-2.txt"},
      // An extension that leaves no room for the stem is cut with the rest.
      {"a.abcdefghijklmnop", 1, 12, "a.abcdefghij"},
      {"a.abcdefghijklmnop", 2, 12, "a.abcdefgh-2"},
      {".abcdefghijklmnopq", 1, 12, ".abcdefghijk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberedName(c.name, c.count, c.maxBytes), c.expected)
        << c.name << " #" << c.count << " in " << c.maxBytes;
  }
}

TEST(FileNaming, CutUtf8NeverSplitsACharacter) {
  EXPECT_EQ(cutUtf8("abc", 5), "abc");
  EXPECT_EQ(cutUtf8("ab\u20AC", 4), "ab");
  EXPECT_EQ(cutUtf8("ab\u20AC", 5), "ab\u20AC");
  EXPECT_EQ(cutUtf8("\U0001F600x", 3), "");
  // Not UTF-8 there: cut where it falls after at most three steps back.
  EXPECT_EQ(cutUtf8("a\x80\x80\x80\x80\x80", 5).size(), 2u);
}

TEST(FileNaming, BidiControlsBecomeUnderscores) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"invoice\u202Etxt.exe", "invoice_txt.exe"},
      {"\u202A\u202B\u202C\u202D\u202E", "_____"},
      {"\u2066a\u2067b\u2068c\u2069", "_a_b_c_"},
      // Neighbours of those ranges, and marks that only hint a direction, stay.
      {"\u2029\u202F\u2065\u206A\u200F\u200E", "\u2029\u202F\u2065\u206A\u200F\u200E"},
      {"plain.txt", "plain.txt"},
      {"cut\xE2\x80", "cut\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutControls(c.name), c.expected) << c.name;
}

TEST(FileNaming, ControlsBecomeUnderscoresAndLeadingDashesToo) {
  struct Case {
    std::string segment;
    std::string expected;
  };
  const std::vector<Case> cases{
      {std::string("\x01\x02\n\t\x1b\a\r\x1f", 8), "________"},
      {"a\x7f" "b", "a_b"},
      {"c1\u0080\u009f\u00a0", "c1__\u00a0"},  // NO-BREAK SPACE is no control
      {"invoice\u202Etxt.exe", "invoice_txt.exe"},
      {"-rf", "_rf"},
      {"--", "_-"},
      {"-", "_"},
      {"a-b-", "a-b-"},
      {"\n-x", "_-x"},
      {" -x", " -x"},
      {"cafe\u0301", "caf\u00e9"},
      {"\u212b", "\u00c5"},  // ANGSTROM SIGN is A WITH RING in composed form
      {"\uff21", "\uff21"},  // compatibility forms are kept: only the canonical form is taken
      {"caf\u00e9", "caf\u00e9"},
      {"plain.txt", "plain.txt"},
      {"bad\xff\xfe.txt", "bad\xff\xfe.txt"},  // no UTF-8: nothing to compose
      {"\xed\xa0\x80", "\xed\xa0\x80"},  // a surrogate's bytes
  };
  for (const auto& c : cases) EXPECT_EQ(safeNameSegment(c.segment), c.expected) << c.segment;
}

TEST(FileNaming, VersionControlFoldersAreFoundInAnySegmentWhateverTheCase) {
  struct Case {
    std::string name;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases{
      {"proj/.git/config", "proj/.git"},
      {"proj/.git/hooks/pre-commit", "proj/.git"},
      {".git/HEAD", ".git"},
      {"a/.GIT/config", "a/.GIT"},
      {"a/.Hg/hgrc", "a/.Hg"},
      {"b/.svn/entries", "b/.svn"},
      {"c/.bzr/branch.conf", "c/.bzr"},
      {"d/_DARCS/prefs/defaults", "d/_DARCS"},
      {"proj/sub/.git", "proj/sub/.git"},  // a .git file points git elsewhere
      {"x/.git/../y.txt", "x/.git"},
      // Names that are saved as one: a leading '-' or a control becomes '_'.
      {"-darcs/prefs/defaults", "-darcs"},
      {"p/\x01" "darcs/x", "p/\x01" "darcs"},
      {"\u202Adarcs/x", "\u202Adarcs"},
      {"p/--darcs/x", std::nullopt},
      {"proj/.gitignore", std::nullopt},
      {"proj/.github/workflows/ci.yml", std::nullopt},
      {"proj/git/config", std::nullopt},
      {"proj/.git.txt", std::nullopt},
      {"notes.git", std::nullopt},
      {"proj\\.git\\config", std::nullopt},  // one name with backslashes, not folders
  };
  for (const auto& c : cases) {
    const auto found = versionControlFolderIn(c.name);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.folder) << c.name;
  }
}

}  // namespace
}  // namespace skiffline
