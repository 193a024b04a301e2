#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skiffline {

// How many characters of a peer's text a log line or a terminal line shows at most.
inline constexpr std::size_t kMaxShownCharacters = 256;
// What ends a text that was cut there.
inline constexpr std::string_view kCutMark = "\u2026";

// Text from peers (aliases, models, file names, messages, request targets, error texts) as it
// may appear in a log line, on a terminal or in an error message. What a terminal or a log
// viewer would act on, or what would make the text read otherwise than it is, becomes a
// visible escape:
//   - C0 controls and DEL: \x1B, \x0A, \x7F (so a line feed cannot forge a line, nor an
//     escape sequence retitle or clear the terminal);
//   - C1 controls (U+0080-U+009F, U+009B is a one-character CSI), the bidirectional controls
//     (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph
//     separators (U+2028, U+2029): \u009B, \u202E;
//   - every byte that is not part of well-formed UTF-8 (stray, overlong, surrogate, cut
//     short): \xFF.
// Everything else, UTF-8 included, stays. At most `maxCharacters` characters of the text are
// shown (an escape counts as the one character it stands for, an invalid byte as one); a
// longer text ends with kCutMark, never inside a character.
std::string logSafe(std::string_view text, std::size_t maxCharacters = kMaxShownCharacters);

}  // namespace skiffline
