#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/types.h>

#include "model/state/stored_security_context.hpp"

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

// The process-wide context of this device: its fingerprint is announced, its certificate is
// the outbound client's. Made once, on first use (thread-safe) or ahead of it, and the same
// for the run. The entry point makes the one holder.
class LazySecurityContext {
 public:
  LazySecurityContext() = default;
  LazySecurityContext(const LazySecurityContext&) = delete;
  LazySecurityContext& operator=(const LazySecurityContext&) = delete;
  // Joins the thread prepareAhead started: a process that ends while OpenSSL is at work on
  // another thread crashes in OpenSSL's exit clean-up.
  ~LazySecurityContext();

  // The context; the first call makes it, blocking for the key generation. Throws OpenSslError.
  const StoredSecurityContext& get();
  // Starts making the context on a thread of its own, so the first get() finds it made. Should
  // it fail there, the first get() tries again and reports the error.
  void prepareAhead();

 private:
  std::mutex _mutex;
  std::optional<StoredSecurityContext> _context;
  std::jthread _maker;
};

// Loads the context's certificate and private key into a TLS context, as the server and
// the outbound client need them. Throws OpenSslError when OpenSSL refuses either.
void useSecurityContext(SSL_CTX* tls, const StoredSecurityContext& context);

}  // namespace skiffline
