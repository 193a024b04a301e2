#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace skiffline {

// The 62 characters of aliases and tokens.
inline constexpr std::string_view kAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters, each drawn independently and uniformly from kAlphanumeric by OpenSSL's
// CSPRNG. Throws OpenSslError when the generator fails.
std::string randomAlphanumeric(std::size_t n);

using UuidBytes = std::array<unsigned char, 16>;

// A random (version 4) UUID in its 36-character lower-case text form.
std::string newUuidV4();
// The same as its 16 bytes, for holding many of them in little room.
UuidBytes newUuidV4Bytes();
// The 36-character lower-case text form of a UUID.
std::string uuidText(const UuidBytes& bytes);
// The bytes of a UUID given in exactly the form uuidText writes; none for any other text.
std::optional<UuidBytes> uuidBytesOf(std::string_view text);

// Compares a secret without leaking through timing where the texts differ.
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace skiffline
