#pragma once

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "skiffline_core/model/stored_security_context.hpp"

// The TLS identity of this device for one run: an RSA key pair, a self-signed certificate
// and its fingerprint. Nothing of it touches the disk; every run makes new ones.
namespace skiffline {

inline constexpr int kRsaKeyBits = 2048;
inline constexpr unsigned long kRsaPublicExponent = 65537;
inline constexpr long kCertificateSerialNumber = 1;
inline constexpr int kCertificateValidityDays = 3650;
inline constexpr std::string_view kCertificateCommonName = "Skiffline User";

// Makes a fresh key pair, its self-signed certificate and the certificate's fingerprint.
// Blocks for the key generation (tens to hundreds of milliseconds). Throws OpenSslError.
StoredSecurityContext generateSecurityContext();

// The fingerprint of a PEM certificate: SHA-256 of its DER, 64 upper-case hex digits.
// Carriage returns before line feeds, empty lines and "---" lines are ignored. Throws
// std::invalid_argument when the remaining text is not padded standard base64.
std::string calculateHashOfCertificate(std::string_view pem);

// The process-wide context, made on first use (thread-safe) and the same for the run.
const StoredSecurityContext& securityContext();

// Loads the context's certificate and private key into a TLS context, as the server and
// the outbound client need them. Throws OpenSslError when OpenSSL refuses either.
void useSecurityContext(SSL_CTX* tls, const StoredSecurityContext& context);

}  // namespace skiffline
