#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skiffline {

// The text cut after `maxCharacters` characters (UTF-8 code points; a byte that starts no
// valid sequence counts as one), never inside a sequence. Shorter text comes back as it is.
std::string truncateUtf8(std::string_view text, std::size_t maxCharacters);

// One well-formed UTF-8 sequence: the code point and how many bytes it took.
struct Utf8Sequence {
  std::uint32_t codePoint = 0;
  std::size_t length = 0;
};

// The sequence that starts at `text[at]`, when it is well formed: none for a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or a value past
// U+10FFFF, so such bytes can be told apart from the characters they pretend to be.
std::optional<Utf8Sequence> utf8SequenceAt(std::string_view text, std::size_t at);

// The text in Unicode's composed normal form (NFC): "cafe\u0301" becomes "caf\u00e9", so one
// name typed on two systems is one name. ASCII, text already composed, and text that is not
// valid UTF-8 come back byte for byte as they are.
std::string toNfc(std::string_view text);

}  // namespace skiffline
