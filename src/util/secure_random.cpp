#include "util/secure_random.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <openssl/rand.h>

#include "util/openssl_error.hpp"

namespace skiffline {
namespace {

// Bytes at or above the largest multiple of 62 that fits in a byte are thrown away, so
// every character is equally likely (a plain `byte % 62` would favour the first eight).
constexpr unsigned kAlphabetSize = kAlphanumeric.size();
constexpr unsigned kAcceptBelow = (256 / kAlphabetSize) * kAlphabetSize;  // 248
constexpr std::size_t kBatchSize = 64;
constexpr std::size_t kUuidBytes = 16;

void fillRandom(unsigned char* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(data, static_cast<int>(size)) != 1) {
    throw OpenSslError("RAND_bytes failed");
  }
}

}  // namespace

std::string randomAlphanumeric(std::size_t n) {
  std::string result;
  result.reserve(n);
  std::array<unsigned char, kBatchSize> batch{};
  while (result.size() < n) {
    fillRandom(batch.data(), batch.size());
    for (const unsigned char byte : batch) {
      if (byte >= kAcceptBelow) continue;
      result.push_back(kAlphanumeric[byte % kAlphabetSize]);
      if (result.size() == n) break;
    }
  }
  return result;
}

std::string newUuidV4() {
  std::array<unsigned char, kUuidBytes> bytes{};
  fillRandom(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kUuidBytes + 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace skiffline
