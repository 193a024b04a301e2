#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace skiffline {

// A hash of text under a key drawn at random once per process (SipHash-2-4, libsodium's). The
// standard library's string hash has a fixed, published seed: a peer can compute offline any
// number of ids or names that all land in one cell of a table, and each of them then costs a
// walk over all the others. Under a key it cannot know, what a peer sends spreads as random
// text does. Every table keyed by text that comes from the network hashes through this.
[[nodiscard]] std::uint64_t keyedHash(std::string_view text) noexcept;

// For the standard unordered containers; finds by std::string_view without making a string.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyedHash(text); }
};

template <class Value>
using TextMap = std::unordered_map<std::string, Value, KeyedHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;
// Of views into text held elsewhere.
using TextViewSet = std::unordered_set<std::string_view, KeyedHash>;

}  // namespace skiffline
