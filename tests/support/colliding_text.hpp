#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace skiffline::test {

// What the texts may hold: printable ASCII but for the quote, the backslash and the slash (each
// text can stand in JSON as it is, and is a plain file name), or any ASCII but NUL (in JSON, controls
// are escaped), which takes about a twelfth of the time to find.
enum class TextBytes { printable, ascii };

// `count` different texts of 16 characters that all have one and the same
// std::hash<std::string_view> (and std::hash<std::string>) in libstdc++, as a hostile peer
// computes them offline: the standard string hash there is MurmurHash64A with a fixed seed,
// and each of its steps can be undone. The first 8 characters count up; the last 8 are the
// block that brings the hash back to one fixed state, kept when all its bytes are of `bytes`
// (printable: about one in 3,300). The same call gives the same texts.
std::vector<std::string> collidingTexts(std::size_t count,
                                        TextBytes bytes = TextBytes::printable);

}  // namespace skiffline::test
