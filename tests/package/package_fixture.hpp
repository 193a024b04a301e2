#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.hpp"
#include "support/whole_process.hpp"

// The Debian package, built once for the whole test program by scripts/package.sh from this
// build tree, and unpacked with dpkg-deb -x into a temporary root.
namespace skiffline::test {

// The words of a text, split at white space.
std::vector<std::string> words(const std::string& text);

class Package : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;

  static std::filesystem::path root();
  static const std::filesystem::path& deb();
  // A field of the package's control file (Depends, Version...), without its last newline.
  static std::string field(const std::string& name);

 private:
  static inline TemporaryFolder* _folder = nullptr;
  static inline CommandResult* _built = nullptr;
  static inline std::filesystem::path* _deb = nullptr;
};

}  // namespace skiffline::test
