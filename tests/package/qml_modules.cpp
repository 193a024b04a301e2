/*
 * Parses QML source, a qmldir and the package table, line by line, into plain strings. Module
 * names found in the first two are looked up with packageOf, and qmldirPathOf gives the path
 * ending to search for among that package's files. The QML and qmldir readers share a line walker
 * that its callback can stop early; the table reader counts lines itself for its error message.
 */
#include "qml_modules.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace skiffline::test {
namespace {

// Newline is absent because the callers have already split at it; the carriage return is here for
// lines that end in CRLF.
constexpr std::string_view kSpace = " \t\r";
constexpr std::string_view kSubmodules = ".*";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Calls `each` with every line of `text`, until it returns false.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (!each(text.substr(0, end))) return;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

}  // namespace

std::vector<std::string> qmlImports(std::string_view qml) {
  std::vector<std::string> modules;
  bool inComment = false;
  forEachLine(qml, [&](std::string_view line) {
    line = trimmed(line);
    if (inComment || line.starts_with("/*")) {
      // On the opening line the search starts after the two opening characters, so that their star
      // is not taken for the closing one.
      const auto end = line.find("*/", inComment ? 0 : 2);
      inComment = end == std::string_view::npos;
      if (inComment) return true;
      line = trimmed(line.substr(end + 2));
    }
    if (line.empty() || line.starts_with("//")) return true;
    const auto words = wordsOf(line);
    if (words[0] == "pragma") return true;
    if (words[0] != "import") return false;
    if (words.size() > 1 && !words[1].starts_with('"')) {
      auto module = words[1];
      // "import QtQml;" leaves the semicolon on the name; in "import QtQml 2.0;" it sits on the
      // version, which is not kept.
      if (module.ends_with(';')) module.pop_back();
      modules.push_back(module);
    }
    return true;
  });
  return modules;
}

QmldirContents readQmldir(std::string_view qmldir) {
  QmldirContents contents;
  forEachLine(qmldir, [&](std::string_view line) {
    auto words = wordsOf(line);
    // Without its first word a default import reads like a plain one. An optional import keeps
    // "optional" in front and so is not taken for an import.
    if (words.size() >= 2 && words[0] == "default") words.erase(words.begin());
    if (words.size() < 2 || words[0].starts_with('#')) return true;
    if (words[0] == "import" || words[0] == "depends") {
      contents.modules.push_back(words[1]);
    } else if (words.back().ends_with(".qml")) {
      contents.files.push_back(words.back());
    }
    return true;
  });
  return contents;
}

std::string qmldirPathOf(std::string_view module) {
  std::string path(module);
  std::replace(path.begin(), path.end(), '.', '/');
  // "QtQuick.Controls" gives "/qml/QtQuick/Controls/qmldir". The leading folder makes it fit as
  // the ending of an installed path.
  return "/qml/" + path + "/qmldir";
}

QmlPackageTable QmlPackageTable::read(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  QmlPackageTable table;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines and comments are skipped, so the number in the error is the
    // line's place in the file.
    ++number;
    const auto text = trimmed(line);
    if (text.empty() || text.starts_with('#')) continue;
    auto words = wordsOf(text);
    if (words.size() != 2) {
      throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                               ": not a module and its package: " + line);
    }
    Row row{.module = words[0], .package = words[1]};
    if (row.module.ends_with(kSubmodules)) {
      row.module.resize(row.module.size() - kSubmodules.size());
      row.withSubmodules = true;
    }
    table._rows.push_back(std::move(row));
  }
  return table;
}

std::optional<std::string> QmlPackageTable::packageOf(std::string_view module) const {
  // The row that names the module most closely wins.
  const Row* best = nullptr;
  for (const auto& row : _rows) {
    // The added dot keeps a row "QtQuick.Controls.*" from matching "QtQuick.ControlsExtra", while
    // the bare "QtQuick.Controls" matches by equality.
    const bool matches = module == row.module ||
                         (row.withSubmodules && module.starts_with(row.module + "."));
    if (matches && (best == nullptr || row.module.size() > best->module.size())) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return best->package;
}

}  // namespace skiffline::test
