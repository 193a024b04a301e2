#include "util/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace skiffline {
namespace {

bool isContinuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

struct LeadByte {
  std::size_t length;
  std::uint32_t bits;
  // The range the second byte must fall in: narrower than 80..BF where the lead byte alone
  // would allow an overlong form, a surrogate or a value past U+10FFFF.
  unsigned char secondLow;
  unsigned char secondHigh;
};

std::optional<LeadByte> leadByte(unsigned char byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return LeadByte{2, byte & 0x1fu, 0x80, 0xbf};
  if (byte == 0xe0) return LeadByte{3, byte & 0x0fu, 0xa0, 0xbf};
  // Must come before the E1..EF test, which contains ED, or surrogates such as ED A0 80 would
  // pass.
  if (byte == 0xed) return LeadByte{3, byte & 0x0fu, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return LeadByte{3, byte & 0x0fu, 0x80, 0xbf};
  if (byte == 0xf0) return LeadByte{4, byte & 0x07u, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return LeadByte{4, byte & 0x07u, 0x80, 0xbf};
  if (byte == 0xf4) return LeadByte{4, byte & 0x07u, 0x80, 0x8f};
  return std::nullopt;
}

}  // namespace

std::string truncateUtf8(std::string_view text, std::size_t maxCharacters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isContinuation(text[i])) continue;
    // Waiting for the next non-continuation byte keeps the last character whole: with a limit of
    // 1, C3 A9 61 is cut at index 2.
    if (characters == maxCharacters) return std::string(text.substr(0, i));
    ++characters;
  }
  return std::string(text);
}

// `at` must be below text.size(), since the first byte is read unchecked.
std::optional<Utf8Sequence> utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) return Utf8Sequence{first, 1};
  const auto lead = leadByte(first);
  if (!lead || text.size() - at < lead->length) return std::nullopt;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < lead->secondLow || second > lead->secondHigh) return std::nullopt;
  std::uint32_t codePoint = lead->bits;
  for (std::size_t i = 1; i < lead->length; ++i) {
    if (!isContinuation(text[at + i])) return std::nullopt;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3fu);
  }
  return Utf8Sequence{codePoint, lead->length};
}

std::string toNfc(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  const auto length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) return std::string(text);  // not UTF-8: nothing to compose
  return {reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length)};
}

}  // namespace skiffline
