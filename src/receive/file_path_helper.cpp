#include "receive/file_path_helper.hpp"

#include <optional>

namespace skiffline::FilePathStringExt {
namespace {

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when the text holds a character that '.' of a regular expression does not match:
// line feed, carriage return, and U+2028 / U+2029 (E2 80 A8 / E2 80 A9 in UTF-8).
bool hasLineTerminator(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') return true;
    if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") return true;
  }
  return false;
}

// The first group of "^(.*)(?:-(\d+))$", matched by hand because std::regex costs far
// more than this scan. Only one '-' can precede a run of digits that reaches the end, so
// the greedy group is the text before it.
std::optional<std::string_view> stemWithoutNumber(std::string_view stem) {
  std::size_t digitsStart = stem.size();
  while (digitsStart > 0 && isAsciiDigit(stem[digitsStart - 1])) --digitsStart;
  if (digitsStart == stem.size() || digitsStart == 0 || stem[digitsStart - 1] != '-') {
    return std::nullopt;
  }
  const auto prefix = stem.substr(0, digitsStart - 1);
  if (hasLineTerminator(prefix)) return std::nullopt;
  return prefix;
}

// Only ASCII letters change case; file names are compared byte for byte elsewhere, and
// guessing at other scripts' case rules here would rename files unpredictably.
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string withCount(std::string_view name, std::int64_t count) {
  std::string_view stem = name;
  std::string extension;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    extension = asciiLower(name.substr(dot + 1));
  }
  if (const auto shorter = stemWithoutNumber(stem)) stem = *shorter;
  auto result = std::string(stem) + "-" + std::to_string(count);
  if (!extension.empty()) result.append(".").append(extension);
  return result;
}

}  // namespace skiffline::FilePathStringExt
