#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// Blocks for the key generation (tens to hundreds of milliseconds); when `stop` turns true
// meanwhile, gives up soon after. Throws OpenSslError (also when it gave up).
StoredSecurityContext generateSecurityContext(const std::atomic<bool>* stop = nullptr);

// The fingerprint of a PEM certificate: SHA-256 of its DER, 64 upper-case hex digits.
// Carriage returns before line feeds, empty lines and "---" lines are ignored. Throws
// std::invalid_argument when the remaining text is not padded standard base64.
std::string calculateHashOfCertificate(std::string_view pem);

// The process-wide context of this device: its fingerprint is announced, its certificate is
// the outbound client's. Made once, on first use (thread-safe), and the same for the run. The
// entry point makes the one holder.
class LazySecurityContext {
 public:
  using Make = std::function<StoredSecurityContext()>;
  // `make` makes the context when it is first needed (a SecurityContextPool may have it made).
  explicit LazySecurityContext(Make make = [] { return generateSecurityContext(); })
      : _make(std::move(make)) {}
  LazySecurityContext(const LazySecurityContext&) = delete;
  LazySecurityContext& operator=(const LazySecurityContext&) = delete;

  // The context; the first call makes it, blocking for the key generation. Throws OpenSslError.
  const StoredSecurityContext& get();

 private:
  Make _make;
  std::mutex _mutex;
  std::optional<StoredSecurityContext> _context;
};

// Loads the context's certificate and private key into a TLS context, as the server and
// the outbound client need them. Throws OpenSslError when OpenSSL refuses either.
void useSecurityContext(SSL_CTX* tls, const StoredSecurityContext& context);

}  // namespace skiffline
