#pragma once

#include <string>

#include <boost/describe.hpp>

// Provisional: the records engineer replaces this file with the mapped record
// (keeping these names, field order and types).
namespace skiffline {

struct StoredSecurityContext {
  std::string privateKey;       // PKCS#1 PEM
  std::string publicKey;        // PKCS#1 PEM
  std::string certificate;      // PEM, base64 lines joined by CR LF
  std::string certificateHash;  // SHA-256 of the DER, 64 upper-case hex digits
};
BOOST_DESCRIBE_STRUCT(StoredSecurityContext, (),
                      (privateKey, publicKey, certificate, certificateHash))

}  // namespace skiffline
