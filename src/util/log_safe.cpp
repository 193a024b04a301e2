#include "util/log_safe.hpp"

#include <algorithm>
#include <cstdint>

#include "util/utf8.hpp"

namespace skiffline {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::uint32_t kFirstPrintable = 0x20;
constexpr std::uint32_t kDelete = 0x7f;

bool isHiddenControl(std::uint32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x061c || codePoint == 0x200e ||
         codePoint == 0x200f || codePoint == 0x2028 || codePoint == 0x2029 ||
         (codePoint >= 0x202a && codePoint <= 0x202e) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void appendByteEscape(std::string& out, unsigned char byte) {
  // Byte 0x1B splits into the nibbles 1 and 0xB, giving \x1B.
  out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
}

// Four hex digits are enough because isHiddenControl matches nothing above U+2069.
void appendCodePointEscape(std::string& out, std::uint32_t codePoint) {
  out += {'\\',
          'u',
          kHex[(codePoint >> 12) & 0xf],
          kHex[(codePoint >> 8) & 0xf],
          kHex[(codePoint >> 4) & 0xf],
          kHex[codePoint & 0xf]};
}

}  // namespace

std::string logSafe(std::string_view text, std::size_t maxCharacters) {
  std::string safe;
  safe.reserve(std::min(text.size(), maxCharacters) + kCutMark.size());
  std::size_t shown = 0;
  for (std::size_t at = 0; at < text.size(); ++shown) {
    if (shown == maxCharacters) {
      safe += kCutMark;
      break;
    }
    // Printable ASCII, most of what peers send, goes over as a run.
    if (const auto byte = static_cast<unsigned char>(text[at]); byte >= kFirstPrintable &&
                                                                 byte < kDelete) {
      auto end = at + 1;
      const auto last = std::min(text.size(), at + (maxCharacters - shown));
      while (end < last && static_cast<unsigned char>(text[end]) >= kFirstPrintable &&
             static_cast<unsigned char>(text[end]) < kDelete)
        ++end;
      safe.append(text.substr(at, end - at));
      shown += end - at - 1;
      at = end;
      continue;
    }
    const auto sequence = utf8SequenceAt(text, at);
    if (!sequence) {
      appendByteEscape(safe, static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    const auto codePoint = sequence->codePoint;
    if (codePoint < kFirstPrintable || codePoint == kDelete) {
      appendByteEscape(safe, static_cast<unsigned char>(codePoint));
    } else if (isHiddenControl(codePoint)) {
      appendCodePointEscape(safe, codePoint);
    } else {
      safe.append(text.substr(at, sequence->length));
    }
    at += sequence->length;
  }
  return safe;
}

}  // namespace skiffline
