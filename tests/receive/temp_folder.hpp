#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace skiffline::test {

// A fresh folder for one test: base/ stands for the destination folder, outside/ is
// its neighbour, where nothing may ever appear. Removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    auto pattern = (std::filesystem::temp_directory_path() / "file-saver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _root = pattern;
    std::filesystem::create_directory(base());
    std::filesystem::create_directory(outside());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path root() const { return _root; }
  std::filesystem::path base() const { return _root / "base"; }
  std::filesystem::path outside() const { return _root / "outside"; }

 private:
  std::filesystem::path _root;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below folder, as paths relative to it (symbolic links are not followed).
inline std::set<std::string> listTree(const std::filesystem::path& folder) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    entries.insert(std::filesystem::relative(entry.path(), folder).string());
  }
  return entries;
}

}  // namespace skiffline::test
