#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the window's QML needs installed: the modules a QML file or a qmldir brings along, and
// the table of modules and their Debian packages (packaging/qml_packages.txt).
namespace skiffline::test {

// The modules a QML file imports, in order: its import statements up to the first line of
// anything else. Imports of folders and script files (given in quotes) are not modules.
std::vector<std::string> qmlImports(std::string_view qml);

// What a module's qmldir brings along when the module loads.
struct QmldirContents {
  // The modules it imports and depends on; not the optional imports, which a style chooses
  // among at run time (the one this program chooses, it imports itself).
  std::vector<std::string> modules;
  // The QML files it declares types in, relative to its folder.
  std::vector<std::string> files;
};
QmldirContents readQmldir(std::string_view qmldir);

// The module a package must ship for `module` to be found: its qmldir, below Qt's QML folder.
std::string qmldirPathOf(std::string_view module);

class QmlPackageTable {
 public:
  // What the table gives for a module the program registers itself.
  static constexpr std::string_view kProgramsOwn = "-";

  // Throws std::runtime_error on a line that is neither a comment nor a module and a package.
  static QmlPackageTable read(const std::filesystem::path& file);

  // The package of `module` (kProgramsOwn for the program's own); none when the table does not
  // know the module.
  std::optional<std::string> packageOf(std::string_view module) const;

 private:
  struct Row {
    std::string module;
    bool withSubmodules = false;  // written "Name.*"
    std::string package;
  };
  std::vector<Row> _rows;
};

}  // namespace skiffline::test
