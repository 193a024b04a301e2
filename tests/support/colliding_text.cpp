#include "colliding_text.hpp"

#include <cstdint>
#include <cstring>

#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

// libstdc++'s _Hash_bytes for a 64-bit size_t, and the seed std::hash gives it.
constexpr std::uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kLength = 2 * kBlock;

// The inverse of kMultiplier modulo 2^64 (Newton's iteration: each step doubles the bits).
constexpr std::uint64_t inverseOf(std::uint64_t odd) {
  std::uint64_t inverse = odd;
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr std::uint64_t kInverse = inverseOf(kMultiplier);
static_assert(kMultiplier * kInverse == 1);

// x ^ (x >> 47) is its own inverse: 47 is over half of 64.
constexpr std::uint64_t shiftMix(std::uint64_t x) { return x ^ (x >> 47); }
// What one 8-byte block is turned into before it is mixed into the state, and back.
constexpr std::uint64_t blockMix(std::uint64_t block) {
  return shiftMix(block * kMultiplier) * kMultiplier;
}
constexpr std::uint64_t blockUnmix(std::uint64_t mixed) {
  return shiftMix(mixed * kInverse) * kInverse;
}

bool fits(std::uint64_t block, TextBytes bytes) {
  // No byte of 0x80 or more: alone it would not be UTF-8.
  if ((block & 0x8080808080808080ULL) != 0) return false;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const auto byte = static_cast<unsigned char>(block >> (8 * i));
    if (byte == 0) return false;
    if (bytes == TextBytes::printable &&
        (byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\' || byte == '/'))
      return false;
  }
  return true;
}

// The first block of candidate n: its number in base 64, 8 digits (little-endian in memory,
// as the hash loads it).
std::uint64_t firstBlock(std::uint64_t n) {
  static constexpr char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  std::uint64_t block = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    block |= std::uint64_t{static_cast<unsigned char>(kDigits[(n >> (6 * i)) & 63])} << (8 * i);
  return block;
}

}  // namespace

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::vector<std::string> collidingTexts(std::size_t count, TextBytes bytes) {
  // The state after both blocks, which every text reaches (any value would do).
  constexpr std::uint64_t kTarget = 0x5eed5eed5eed5eedULL;
  const std::uint64_t start = kSeed ^ (kLength * kMultiplier);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint64_t n = 0; texts.size() < count; ++n) {
    const std::uint64_t first = firstBlock(n);
    const std::uint64_t afterFirst = (start ^ blockMix(first)) * kMultiplier;
    // (afterFirst ^ blockMix(second)) * kMultiplier == kTarget
    const std::uint64_t second = blockUnmix((kTarget * kInverse) ^ afterFirst);
    if (!fits(second, bytes)) continue;
    std::string text(kLength, '\0');
    std::memcpy(text.data(), &first, kBlock);
    std::memcpy(text.data() + kBlock, &second, kBlock);
    texts.push_back(std::move(text));
  }
  return texts;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace skiffline::test
