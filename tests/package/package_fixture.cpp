/*
 * Builds the package with the project's script before the first test of a suite, unpacks it, and
 * gives the tests its path, its unpacked root and its control fields. The suite's set-up only
 * records what happened; SetUp() then fails each test with the script's output if the build went
 * wrong.
 */
#include "package_fixture.hpp"

#include <chrono>
#include <sstream>

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Building reuses the compiled tree, but strips, computes dependencies and compresses.
constexpr auto kBuildLimit = 600s;

}  // namespace

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;) all.push_back(word);
  return all;
}

void Package::SetUpTestSuite() {
  // Each test gets a fixture object of its own, so what they share is held by static pointers
  // until TearDownTestSuite().
  _folder = new TemporaryFolder;
  _built = new CommandResult(runCommand(
      "SKIFFLINE_SKIP_SETUP=1 SKIFFLINE_BUILD_DIR=" + shellQuote(SKIFFLINE_BINARY_DIR) +
          " SKIFFLINE_PACKAGE_DIR=" + shellQuote(_folder->path().string()) + " " +
          shellQuote(std::string(SKIFFLINE_SOURCE_DIR) + "/scripts/package.sh"),
      kBuildLimit));
  // The last word the script prints is taken as the package's path. Empty output gives an empty
  // path, which is no regular file, so nothing is unpacked.
  const auto lines = words(_built->output);
  _deb = new fs::path(lines.empty() ? std::string() : lines.back());
  if (_built->exitCode == 0 && fs::is_regular_file(*_deb)) {
    runCommand("dpkg-deb -x " + shellQuote(_deb->string()) + " " + shellQuote(root().string()));
  }
}

void Package::TearDownTestSuite() {
  delete _deb;
  delete _built;
  delete _folder;
}

void Package::SetUp() {
  ASSERT_EQ(_built->exitCode, 0) << "scripts/package.sh failed:\n" << _built->output;
  ASSERT_TRUE(fs::is_regular_file(*_deb)) << "no package; package.sh said:\n" << _built->output;
}

fs::path Package::root() {
  return _folder->path() / "root";
}

const fs::path& Package::deb() {
  return *_deb;
}

std::string Package::field(const std::string& name) {
  auto value = runCommand("dpkg-deb -f " + shellQuote(deb().string()) + " " + name).output;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

}  // namespace skiffline::test
