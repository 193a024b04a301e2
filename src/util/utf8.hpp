#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skiffline {

// The text cut after `maxCharacters` characters (UTF-8 code points; a byte that starts no
// valid sequence counts as one), never inside a sequence. Shorter text comes back as it is.
std::string truncateUtf8(std::string_view text, std::size_t maxCharacters);

}  // namespace skiffline
