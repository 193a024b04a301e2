#include "util/secure_random.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "util/openssl_error.hpp"

namespace skiffline {
namespace {

// Bytes at or above the largest multiple of 62 that fits in a byte are thrown away, so
// every character is equally likely (a plain `byte % 62` would favour the first eight).
constexpr unsigned kAlphabetSize = kAlphanumeric.size();
constexpr unsigned kAcceptBelow = (256 / kAlphabetSize) * kAlphabetSize;  // 248
constexpr std::size_t kPoolBytes = 1024;
constexpr std::size_t kUuidBytes = 16;

void fillRandom(unsigned char* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(data, static_cast<int>(size)) != 1) {
    throw OpenSslError("RAND_bytes failed");
  }
}

// Drawn a kilobyte at a time per thread: the generator asks the system about the process on
// every call (a system call), and a busy receiver draws a partial file name for every file
// and a token for every file offered.
unsigned char nextRandomByte() {
  thread_local std::array<unsigned char, kPoolBytes> pool{};
  thread_local std::size_t used = kPoolBytes;
  if (used == kPoolBytes) {
    fillRandom(pool.data(), pool.size());
    used = 0;
  }
  return pool[used++];
}

}  // namespace

std::string randomAlphanumeric(std::size_t n) {
  std::string result;
  result.reserve(n);
  while (result.size() < n) {
    const unsigned char byte = nextRandomByte();
    if (byte < kAcceptBelow) result.push_back(kAlphanumeric[byte % kAlphabetSize]);
  }
  return result;
}

UuidBytes newUuidV4Bytes() {
  UuidBytes bytes{};
  for (auto& byte : bytes) byte = nextRandomByte();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string newUuidV4() {
  return uuidText(newUuidV4Bytes());
}

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

constexpr bool isDashAt(std::size_t at) {
  return at == 8 || at == 13 || at == 18 || at == 23;
}

}  // namespace

std::string uuidText(const UuidBytes& bytes) {
  std::string text;
  text.reserve(2 * kUuidBytes + 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

std::optional<UuidBytes> uuidBytesOf(std::string_view text) {
  if (text.size() != 2 * kUuidBytes + 4) return std::nullopt;
  UuidBytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (isDashAt(at)) {
      if (text[at] != '-') return std::nullopt;
      continue;
    }
    const auto digit = kHex.find(text[at]);
    if (digit == std::string_view::npos) return std::nullopt;
    auto& byte = bytes[nibble / 2];
    byte = static_cast<unsigned char>(nibble % 2 == 0 ? digit << 4 : byte | digit);
    ++nibble;
  }
  return bytes;
}

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // Only the length can leak, and every token we hand out has the same length.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace skiffline
