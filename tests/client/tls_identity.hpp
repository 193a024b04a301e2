#pragma once

#include <string>

#include <openssl/types.h>

#include "model/state/stored_security_context.hpp"

// Key pairs and self-signed certificates for the client and server ends of HTTPS tests, in
// the text forms the program uses (PKCS#1 key, certificate lines joined by CR LF).
namespace skiffline::test {

enum class CertificateDates { current, expired };

StoredSecurityContext makeIdentity(CertificateDates dates = CertificateDates::current,
                                   const std::string& commonName = "Skiffline Test");

// SHA-256 of the certificate's DER in upper-case hex, like a device fingerprint.
std::string fingerprintOf(X509* certificate);

}  // namespace skiffline::test
