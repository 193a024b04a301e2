#include "receive/file_naming.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "util/utf8.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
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

bool asciiEqualsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && asciiLower(text) == lower;
}

bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// A name taken apart as withCount does: the stem, and the extension after the last '.'.
struct NameParts {
  std::string_view stem;
  std::string extension;
  bool hasDot = false;
};

NameParts partsOf(std::string_view name, bool lowerExtension) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}, false};
  const auto extension = name.substr(dot + 1);
  return {name.substr(0, dot), lowerExtension ? asciiLower(extension) : std::string(extension),
          true};
}

constexpr std::array<std::string_view, 5> kVersionControlFolders = {".git", ".hg", ".svn", ".bzr",
                                                                    "_darcs"};

// Whether safeNameSegment may give another text: only a leading '-', a control or a character
// beyond ASCII can change. Most names have none, and are not copied to find that out.
bool changesWhenSaved(std::string_view segment) {
  return segment.starts_with('-') || std::any_of(segment.begin(), segment.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte >= 0x7F;
         });
}

// Past this many bytes no segment becomes one of them when saved: each of their characters comes
// from one byte, or from a control of at most three.
constexpr std::size_t kLongestDisguise = 6 * 3;

}  // namespace

namespace FilePathStringExt {

std::string withCount(std::string_view name, std::int64_t count) {
  auto [stem, extension, hasDot] = partsOf(name, true);
  if (const auto shorter = stemWithoutNumber(stem)) stem = *shorter;
  auto result = std::string(stem) + "-" + std::to_string(count);
  if (!extension.empty()) result.append(".").append(extension);
  return result;
}

}  // namespace FilePathStringExt

std::string_view cutUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  auto end = maxBytes;
  // No UTF-8 sequence is longer than four bytes: past three continuation bytes the text is not
  // UTF-8 there, and any place is as good as another.
  for (int i = 0; i < 3 && end > 0 && isUtf8Continuation(text[end]); ++i) --end;
  return text.substr(0, end);
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::string numberedName(std::string_view name, std::int64_t count, std::size_t maxBytes) {
  const bool counted = count > 1;
  auto full = counted ? FilePathStringExt::withCount(name, count) : std::string(name);
  if (full.size() <= maxBytes) return full;

  auto [stem, extension, hasDot] = partsOf(name, counted);
  if (counted) {
    if (const auto shorter = stemWithoutNumber(stem)) stem = *shorter;
  }
  const auto counter = counted ? "-" + std::to_string(count) : std::string();
  // The name itself keeps even an empty extension's dot; withCount drops it.
  const bool keepsDot = counted ? !extension.empty() : hasDot;
  const auto tail = counter + (keepsDot ? "." + extension : std::string());
  if (tail.size() < maxBytes) {
    const auto kept = cutUtf8(stem, maxBytes - tail.size());
    if (!kept.empty()) return std::string(kept) + tail;
  }
  // An extension that leaves no room for the stem is no extension a program goes by.
  auto whole = std::string(stem) + (keepsDot ? "." + extension : std::string());
  return std::string(cutUtf8(whole, maxBytes - counter.size())) + counter;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

std::string withoutControls(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      result.push_back('_');
      continue;
    }
    // U+0080-U+009F: C2 80 .. C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (second >= 0x80 && second <= 0x9F) {
        result.push_back('_');
        i += 1;
        continue;
      }
    }
    if (byte == 0xE2 && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      const bool embeddingOrOverride = second == 0x80 && third >= 0xAA && third <= 0xAE;
      const bool isolate = second == 0x81 && third >= 0xA6 && third <= 0xA9;
      if (embeddingOrOverride || isolate) {
        result.push_back('_');
        i += 2;
        continue;
      }
    }
    result.push_back(text[i]);
  }
  return result;
}

std::string safeNameSegment(std::string_view segment) {
  auto safe = withoutControls(toNfc(segment));
  if (safe.starts_with('-')) safe.front() = '_';
  return safe;
}

std::optional<std::string_view> versionControlFolderIn(std::string_view name) {
  const auto named = [](std::string_view segment) {
    return std::any_of(kVersionControlFolders.begin(), kVersionControlFolders.end(),
                       [segment](std::string_view folder) {
                         return asciiEqualsIgnoringCase(segment, folder);
                       });
  };
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto segment = name.substr(start, end - start);
    // Also as it is saved: a control or a leading '-' made '_' turns "-darcs" into "_darcs".
    if (named(segment) || (segment.size() <= kLongestDisguise && changesWhenSaved(segment) &&
                           named(safeNameSegment(segment))))
      return name.substr(0, end);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace skiffline
