#include "util/keyed_hash.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace skiffline {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

Key drawKey() {
  if (sodium_init() < 0) {
    // Without its library the process cannot hash a single id safely; nothing can go on.
    std::fputs("skiffline: libsodium could not be initialised\n", stderr);
    std::abort();
  }
  Key key;
  randombytes_buf(key.data(), key.size());
  return key;
}

const Key& processKey() {
  static const Key key = drawKey();
  return key;
}

}  // namespace

std::uint64_t keyedHash(std::string_view text) noexcept {
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  static_assert(sizeof(std::uint64_t) == crypto_shorthash_BYTES);
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   processKey().data());
  std::uint64_t hash;
  std::memcpy(&hash, out.data(), sizeof hash);
  return hash;
}

}  // namespace skiffline
