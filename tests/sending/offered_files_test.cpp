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
  // The link points at an existing file, so following it would add a fourth name, album/link.txt,
  // and fail the comparison below.
  fs::create_symlink(root / "note.txt", root / "album" / "link.txt");

  // The folder is given with a trailing slash, which must not leave its name empty: the files
  // still come out under "album/".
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
  // The set of names would hide a file offered twice, but a second copy with its own id would
  // raise this count to four.
  EXPECT_EQ(ids.size(), 3u) << "every file gets its own id";
  for (const auto& file : files) {
    if (file.dto.fileName == "album/one.JPG") {
      EXPECT_EQ(file.dto.size, 5);
      // The ending is upper case and the content is five plain characters, so the type has to come
      // from the name, whatever its case.
      EXPECT_EQ(file.dto.fileType, FileType::image);
      EXPECT_EQ(file.localPath, (root / "album" / "one.JPG").string());
    }
    if (file.dto.fileName == "album/deep/two.pdf") {
      EXPECT_EQ(file.dto.fileType, FileType::pdf);
    }
  }
  fs::remove_all(root);
}

TEST(OfferedFiles, APathThatIsNotThereIsRefused) {
  EXPECT_THROW(collectOfferedFiles({"/no/such/file"}), NoSuchFile);
}

}  // namespace
}  // namespace skiffline
