// The package brings every QML module the window loads: the imports of the window's own QML
// files, followed through the qmldirs and QML files of Qt's modules on this machine, each
// mapped to its Debian package through packaging/qml_packages.txt and found in Depends.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "qml_modules.hpp"
#include "support/command.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

using Modules = std::vector<std::string>;

struct ImportsCase {
  // Becomes the last part of the test's name, where gtest wants unique names made of letters and
  // digits.
  const char* name;
  const char* qml;
  Modules modules;
};

class QmlImports : public ::testing::TestWithParam<ImportsCase> {};

TEST_P(QmlImports, AreTheModulesOfTheImportLines) {
  EXPECT_EQ(qmlImports(GetParam().qml), GetParam().modules);
}

// The cases cover both ends of the scan: what may stand before an import without ending it, and
// the first other line, which does end it. In the last case "import Third" begins a line inside a
// string, and is left out because the scan already stopped at "Item {".
INSTANTIATE_TEST_SUITE_P(
    Cases, QmlImports,
    ::testing::Values(
        ImportsCase{"VersionsAndQualifiers",
                    "import QtQuick\nimport QtQuick.Controls 2.15\n"
                    "import QtQuick.Templates as T\nimport QtQml 2.0;\nItem {}\n",
                    {"QtQuick", "QtQuick.Controls", "QtQuick.Templates", "QtQml"}},
        ImportsCase{"CommentsAndPragmasBefore",
                    "// Copyright\n/* import Commented\n   out */\npragma Singleton\r\n"
                    "  import\tIndented\r\n/* a */ import AfterComment\n",
                    {"Indented", "AfterComment"}},
        ImportsCase{"FoldersAndScriptsAreNotModules",
                    "import \".\" as Here\nimport \"util.js\" as Util\nimport Module\n",
                    {"Module"}},
        ImportsCase{"NothingAfterTheFirstObject",
                    "import First\nItem {\n    // import Second\n    property string s: \"\n"
                    "import Third\"\n}\n",
                    {"First"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The two traps are the optional import, whose first word is not "import", and the commented line,
// which ends in ".qml" like a type. The script line is passed over because its last word ends in
// ".js".
TEST(Qmldir, BringsItsImportsDependenciesAndTypeFilesButNoOptionalImport) {
  const auto contents = readQmldir(
      "module QtQuick.Controls.Example\nlinktarget Qt6::example\noptional plugin exampleplugin\n"
      "import QtQml auto\ndepends QtQuick\noptional import QtQuick.Controls.Fusion auto\n"
      "default import QtQuick.Controls.Basic auto\nprefer :/qt-project.org/imports/Example/\n"
      "Button 6.0 Button.qml\nsingleton Theme 6.0 Theme.qml\ninternal Helper impl/Helper.qml\n"
      "Script 1.0 script.js\n# Comment 1.0 Comment.qml\n");
  EXPECT_EQ(contents.modules, (Modules{"QtQml", "QtQuick", "QtQuick.Controls.Basic"}));
  EXPECT_EQ(contents.files, (Modules{"Button.qml", "Theme.qml", "impl/Helper.qml"}));
}

TEST(QmlPackageTable, NamesAModuleByItsClosestRow) {
  TemporaryFolder folder;
  const auto file = folder.path() / "table.txt";
  // The stream is a temporary, closed at the end of this statement, so the rows are on disk before
  // the table is read.
  std::ofstream(file) << "# module package\nQtQuick  quick\nQtQuick.Controls.*  controls\n"
                         "QtQuick.Controls.Special  special\nOwn  -\n";
  const auto table = QmlPackageTable::read(file);
  // "QtQuick.Controls.Special" matches two rows, and the longer name wins over the wildcard.
  // "QtQuick.Layouts" finds nothing because the plain "QtQuick" row does not cover submodules.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"QtQuick", "quick"},
      {"QtQuick.Controls", "controls"},
      {"QtQuick.Controls.Material.impl", "controls"},
      {"QtQuick.Controls.Special", "special"},
      {"QtQuick.Layouts", std::nullopt},
      {"QtQuick.ControlsExtra", std::nullopt},
      {"Own", "-"},
  };
  for (const auto& [module, package] : cases) EXPECT_EQ(table.packageOf(module), package) << module;

  // A line with a module but no package makes the whole read throw, although the rows before it
  // are good.
  std::ofstream(file, std::ios::app) << "QtQuick.Layouts\n";
  EXPECT_THROW(QmlPackageTable::read(file), std::runtime_error);
}

// A module to look at, and where its name was read.
struct Import {
  std::string module;
  // Used just in the problem report, to tell where an unknown module was imported.
  std::string by;
};

// The imports of every QML file of the program's sources, which are the window's.
std::deque<Import> windowImports() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(SKIFFLINE_SOURCE_DIR) / "src"))
    if (entry.path().extension() == ".qml") files.push_back(entry.path());
  // Directory iteration has no fixed order. Sorting keeps the report stable, since a module is
  // reported with the first file that imports it.
  std::sort(files.begin(), files.end());
  std::deque<Import> imports;
  for (const auto& file : files)
    for (auto& module : qmlImports(readFile(file))) imports.push_back({module, file.string()});
  return imports;
}

// Follows what a package's modules load: the imports of its qmldirs and of the QML files they
// declare. Any module of a package may load once one does (QtQuick.Dialogs makes its dialogs
// from QtQuick.Dialogs.quickimpl, which no qmldir names).
void followPackage(const std::vector<std::string>& files, std::deque<Import>& pending) {
  for (const auto& file : files) {
    // The list holds every path of the package, so the qmldirs of all its modules are read here,
    // not just the one that led to the package.
    if (fs::path(file).filename() != "qmldir") continue;
    const auto contents = readQmldir(readFile(file));
    for (const auto& module : contents.modules) pending.push_back({module, file});
    for (const auto& qml : contents.files) {
      // Type files are given relative to the qmldir's folder, so "impl/Helper.qml" is looked up
      // below it.
      const auto path = fs::path(file).parent_path() / qml;
      for (auto& module : qmlImports(readFile(path))) pending.push_back({module, path.string()});
    }
  }
}

// The files a Debian package installed on this machine ships; none when it is not installed.
std::optional<std::vector<std::string>> filesOfPackage(const std::string& package) {
  const auto listed = runCommand("dpkg -L " + shellQuote(package));
  if (listed.exitCode != 0) return std::nullopt;
  std::vector<std::string> files;
  std::istringstream in(listed.output);
  for (std::string line; std::getline(in, line);) files.push_back(line);
  return files;
}

std::set<std::string> dependsOf(const std::string& field) {
  std::set<std::string> packages;
  for (auto& word : words(field)) {
    // "name (>= version)," and "a | b": every name counts.
    word.erase(std::remove(word.begin(), word.end(), ','), word.end());
    // In "a (>= 1.0), b | c" the pieces "(>=" and "1.0)" are dropped by their brackets and the bar
    // by its own test, which leaves a, b and c.
    if (!word.empty() && word.front() != '(' && word.back() != ')' && word != "|")
      packages.insert(word);
  }
  return packages;
}

// Walks the imports breadth first: a module leads to its package, and a package seen for the first
// time adds what its files import to the end of the queue. Problems are collected instead of
// stopping the walk, so one run reports them all.
TEST_F(Package, DependsOnThePackageOfEveryQmlModuleTheWindowLoads) {
  const auto table = QmlPackageTable::read(SKIFFLINE_QML_TABLE);
  const auto depends = dependsOf(field("Depends"));
  auto pending = windowImports();
  // An empty queue would let the test pass without having checked anything.
  ASSERT_FALSE(pending.empty()) << "no QML file found under " << SKIFFLINE_SOURCE_DIR << "/src";

  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> filesOf;
  std::vector<std::string> problems;
  // The front is popped in the loop header, so that every "continue" below also moves on.
  for (; !pending.empty(); pending.pop_front()) {
    // These refer into the queue's front while followPackage appends to it. A deque keeps
    // references to its elements valid on push_back; a vector could move them and leave these
    // dangling.
    const auto& [module, by] = pending.front();
    // Modules may import each other in a circle; handling each name once is what ends the walk.
    if (!seen.insert(module).second) continue;
    const auto package = table.packageOf(module);
    if (!package) {
      problems.push_back(module + " (imported in " + by + ") is not in " + SKIFFLINE_QML_TABLE);
      continue;
    }
    // A module the program registers itself has no package to find in Depends or to search for a
    // qmldir.
    if (*package == QmlPackageTable::kProgramsOwn) continue;
    if (!depends.contains(*package))
      problems.push_back(*package + " (for " + module + ") is not in Depends");
    if (!filesOf.contains(*package)) {
      auto files = filesOfPackage(*package);
      if (!files) {
        problems.push_back(*package + " (for " + module + ") is not installed here; " +
                           "scripts/setup.sh installs it");
      }
      // Stored even when the package is not installed, as an empty list, so that dpkg is asked
      // once per package.
      filesOf[*package] = files.value_or(std::vector<std::string>{});
      followPackage(filesOf[*package], pending);
    }
    const auto& files = filesOf[*package];
    // Compares endings because the folder above "/qml/" depends on the machine's architecture.
    if (std::none_of(files.begin(), files.end(),
                     [&](const std::string& f) { return f.ends_with(qmldirPathOf(module)); })) {
      problems.push_back(*package + " does not ship " + module + " (no " + qmldirPathOf(module) +
                         "); the table names the wrong package");
    }
  }
  std::string report;
  for (const auto& problem : problems) report += "\n  " + problem;
  EXPECT_TRUE(problems.empty()) << "Depends: " << field("Depends") << report;
}

}  // namespace
}  // namespace skiffline::test
