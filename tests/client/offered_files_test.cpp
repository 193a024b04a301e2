#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/offered_files.hpp"
#include "support/test_identity.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

TEST(OfferedFiles, AFolderIsOfferedAsItsTreeUnderItsOwnName) {
  const fs::path root = test::makeTempDirectory();
  fs::create_directories(root / "album" / "deep");
  std::ofstream(root / "note.txt") << "hi";
  std::ofstream(root / "album" / "one.JPG") << "12345";
  std::ofstream(root / "album" / "deep" / "two.pdf") << "x";
  fs::create_symlink(root / "note.txt", root / "album" / "link.txt");

  const auto files =
      collectOfferedFiles({(root / "note.txt").string(), (root / "album/").string()});
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const auto& file : files) {
    names.insert(file.dto.fileName);
    ids.insert(file.dto.id);
  }
  EXPECT_EQ(names, (std::set<std::string>{"note.txt", "album/one.JPG", "album/deep/two.pdf"}))
      << "links inside a folder are not followed";
  EXPECT_EQ(ids.size(), 3u) << "every file gets its own id";
  for (const auto& file : files) {
    if (file.dto.fileName == "album/one.JPG") {
      EXPECT_EQ(file.dto.size, 5);
      EXPECT_EQ(file.dto.fileType, FileType::image);
      EXPECT_EQ(file.localPath, (root / "album" / "one.JPG").string());
    }
    if (file.dto.fileName == "album/deep/two.pdf") {
      EXPECT_EQ(file.dto.fileType, FileType::pdf);
    }
  }
  fs::remove_all(root);
}

struct FolderCase {
  const char* name;
  const char* cwd;    // below the test's root
  const char* given;  // as typed there
  std::set<std::string> offered;
};

void PrintTo(const FolderCase& c, std::ostream* out) {
  *out << c.name;
}

class OfferedFolders : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    fs::create_directories(_root / "far/away/Music");
    std::ofstream(_root / "far/away/Music/song.mp3") << "la";
    fs::create_directories(_root / "work/sub");
    fs::create_directories(_root / "work/a");
    fs::create_directories(_root / "work/b");
    std::ofstream(_root / "work/top.txt") << "t";
    std::ofstream(_root / "work/sub/s.txt") << "s";
    std::ofstream(_root / "work/b/c.txt") << "c";
    fs::create_directory_symlink("../far/away/Music", _root / "work/Music");
  }
  void TearDown() override {
    fs::current_path(_cwd);
    fs::remove_all(_root);
  }

  const fs::path _cwd = fs::current_path();
  const fs::path _root = test::makeTempDirectory();
};

// A folder's files go by the folder's name as given, never by where a link really leads, and
// "." and ".." by the name of the folder they stand for; no name ever climbs with "..".
TEST_P(OfferedFolders, GoByTheNameTheFolderWasGivenBy) {
  fs::current_path(_root / GetParam().cwd);
  const auto files = collectOfferedFiles({GetParam().given});
  std::set<std::string> names;
  for (const auto& file : files) {
    names.insert(file.dto.fileName);
    EXPECT_FALSE(fs::path(file.dto.fileName).is_absolute()) << file.dto.fileName;
    EXPECT_EQ(file.dto.fileName.find(".."), std::string::npos) << file.dto.fileName;
    EXPECT_TRUE(fs::path(file.localPath).is_absolute()) << file.localPath;
    EXPECT_TRUE(fs::is_regular_file(file.localPath)) << file.localPath;
  }
  EXPECT_EQ(names, GetParam().offered);
}

const std::set<std::string> kWork = {"work/top.txt", "work/sub/s.txt", "work/b/c.txt"};

INSTANTIATE_TEST_SUITE_P(
    Paths, OfferedFolders,
    ::testing::Values(FolderCase{"LinkedFolder", "work", "Music", {"Music/song.mp3"}},
                      FolderCase{"LinkedFolderWithASlash", "work", "Music/", {"Music/song.mp3"}},
                      FolderCase{"LinkedFolderAndADot", "work", "Music/.", {"Music/song.mp3"}},
                      FolderCase{"TrailingSlashes", "work", "sub//", {"sub/s.txt"}},
                      FolderCase{"Dot", "work/sub", ".", {"sub/s.txt"}},
                      FolderCase{"DotSlash", "work/sub", "./", {"sub/s.txt"}},
                      FolderCase{"DotDot", "work/sub", "..", kWork},
                      FolderCase{"DotDotSlash", "work/sub", "../", kWork},
                      FolderCase{"ThroughAFolderAndBack", "work", "a/../b", {"b/c.txt"}},
                      FolderCase{
                          "UpFromALinkedFolder", "work", "Music/..", {"away/Music/song.mp3"}},
                      FolderCase{"UpAndDown", "work/sub", "../sub", {"sub/s.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file given through a link is offered under the link's name and read from where the link
// leads: the sender opens it without following links.
TEST(OfferedFiles, AFileGivenThroughALinkIsReadFromItsTarget) {
  const fs::path root = test::makeTempDirectory();
  std::ofstream(root / "real.txt") << "hello";
  fs::create_symlink(root / "real.txt", root / "shortcut.txt");
  const auto files = collectOfferedFiles({(root / "shortcut.txt").string()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].dto.fileName, "shortcut.txt");
  EXPECT_EQ(files[0].localPath, (root / "real.txt").string());
  EXPECT_EQ(files[0].dto.size, 5);
  fs::remove_all(root);
}

TEST(OfferedFiles, APathThatIsNotThereIsRefused) {
  EXPECT_THROW(collectOfferedFiles({"/no/such/file"}), NoSuchFile);
}

}  // namespace
}  // namespace skiffline
