#include "receive/saver_text.hpp"

#include <cstddef>

#include "util/log_safe.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::saver {
namespace {

constexpr std::size_t kMaxShownLength = 160;

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string shown(std::string_view text) {
  if (text.size() <= kMaxShownLength) return logSafe(text);
  // Cut between characters, never inside a UTF-8 sequence: the text may become JSON.
  auto headEnd = kMaxShownLength / 2;
  while (headEnd > 0 && isContinuation(text[headEnd])) --headEnd;
  // For 200 ASCII bytes the head is bytes 0 to 79 and the tail bytes 120 to 199. Inside a
  // character the head's end moves back and the tail's start forward, so both parts only shrink.
  auto tailStart = text.size() - kMaxShownLength / 2;
  while (tailStart < text.size() && isContinuation(text[tailStart])) ++tailStart;
  return logSafe(text.substr(0, headEnd)) + "..." + logSafe(text.substr(tailStart));
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::string quotedName(std::string_view name) {
  return "\"" + shown(name) + "\"";
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

std::system_error systemError(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  // An empty folder gives the bare name: a slash before it would make the path absolute.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace skiffline::saver
