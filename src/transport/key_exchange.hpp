#pragma once

#include <openssl/types.h>

namespace skiffline::transport {

// The groups both ends of our connections offer for the key exchange, the fastest first.
// Named here rather than taken from the host's OpenSSL policy, which may put a group first
// that costs several times as much per handshake (P-384), and every device on a LAN shakes
// hands with every other one it hears.
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

// Sets kKeyExchangeGroups on `context`; throws std::runtime_error when OpenSSL refuses them.
void nameKeyExchangeGroups(SSL_CTX* context);

}  // namespace skiffline::transport
