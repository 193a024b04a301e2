#pragma once

#include <string>

#include "model/fingerprint.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {

// The TLS identity of one run. Never encoded, stored or sent.
struct StoredSecurityContext {
  std::string privateKey{};       // PKCS#1 PEM
  std::string publicKey{};        // PKCS#1 PEM
  std::string certificate{};      // PEM, base64 lines joined by CR LF
  std::string certificateHash{};  // SHA-256 of the DER, 64 upper-case hex digits

  Fingerprint fingerprint() const { return Fingerprint(certificateHash); }
};
SKIFFLINE_RECORD(StoredSecurityContext, privateKey, publicKey, certificate, certificateHash);

// The key material must never reach a log line, so the text form hides every value.
inline std::string skifflineToString(const StoredSecurityContext& /*context*/) {
  return "StoredSecurityContext(<privateKey>, <publicKey>, <certificate>, <certificateHash>)";
}

}  // namespace skiffline
