#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skiffline {

// The 62 characters of aliases and tokens.
inline constexpr std::string_view kAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters, each drawn independently and uniformly from kAlphanumeric by OpenSSL's
// CSPRNG. Throws OpenSslError when the generator fails.
std::string randomAlphanumeric(std::size_t n);

// A random (version 4) UUID in its 36-character lower-case text form.
std::string newUuidV4();

}  // namespace skiffline
