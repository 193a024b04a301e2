/*
 * Makes a self-signed RSA certificate with its key texts and fingerprint, and loads such a set
 * into a TLS context. Generation runs in one line: key, certificate, DER bytes, PEM text, and last
 * the hash, which is taken from the finished PEM by the same public function that hashes a
 * certificate given as text. OpenSSL handles sit in owning pointers from the moment they are made,
 * so a throw at a later step frees what came before. Failed OpenSSL calls surface as OpenSslError,
 * malformed base64 as std::invalid_argument.
 */
#include "security/security_service.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/openssl_error.hpp"

namespace skiffline {
namespace {

// The free function is part of the type, so the deleter holds no state. unique_ptr skips its
// deleter for null, which lets a result be wrapped first and tested afterwards.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using BigNum = Owned<BIGNUM, BN_free>;
using Bio = Owned<BIO, BIO_free>;
using Certificate = Owned<X509, X509_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;

// OPENSSL_free is a macro and so cannot be a template argument of FreeWith; it needs a deleter of
// its own.
struct OpenSslFree {
  void operator()(unsigned char* data) const { OPENSSL_free(data); }
};

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kPemLineLength = 64;
constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kPrivateKeyLabel = "RSA PRIVATE KEY";
constexpr std::string_view kPublicKeyLabel = "RSA PUBLIC KEY";
// Peers compare fingerprints as text, so the digit case is part of the format.
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

struct SubjectEntry {
  int nid;
  std::string_view value;
};
// Peers of older builds expect all six attributes, the five empty ones included.
constexpr std::array<SubjectEntry, 6> kSubject{{
    {NID_commonName, kCertificateCommonName},
    {NID_organizationName, ""},
    {NID_organizationalUnitName, ""},
    {NID_localityName, ""},
    {NID_stateOrProvinceName, ""},
    {NID_countryName, ""},
}};

// OpenSSL asks this at every step of the search for primes; 0 makes it give up.
int goOnUnlessStopped(EVP_PKEY_CTX* context) {
  // Relaxed order is enough: the flag publishes no other data, and a set flag missed at one step
  // is seen at a later one.
  const auto* stop = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(context));
  return stop != nullptr && stop->load(std::memory_order_relaxed) ? 0 : 1;
}

// A stopped search ends like a failed one, with OpenSslError. Only the flag's address is kept, so
// the flag must outlive this call; null means the search cannot be stopped.
Key generateKey(const std::atomic<bool>* stop) {
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!context) throw OpenSslError("Cannot create an RSA key context");
  BigNum exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), kRsaPublicExponent) != 1) {
    throw OpenSslError("Cannot set the RSA public exponent");
  }
  // The order matters: the size and exponent can be set only once the context is initialised for
  // key generation. The set1 call copies the exponent, so `exponent` still owns its number. These
  // calls can also return negative values, hence the tests for <= 0.
  if (EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kRsaKeyBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) {
    throw OpenSslError("Cannot set up RSA key generation");
  }
  if (stop != nullptr) {
    // App data is a plain void pointer, so const has to be cast away; the callback puts it back
    // and only reads the flag.
    EVP_PKEY_CTX_set_app_data(context.get(), const_cast<std::atomic<bool>*>(stop));
    EVP_PKEY_CTX_set_cb(context.get(), goOnUnlessStopped);
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(context.get(), &generated) <= 0) {
    throw OpenSslError("RSA key generation failed");
  }
  return Key(generated);
}

// OpenSSL's text helpers refuse empty values (and a country name that is not two
// letters), so each entry is set as a PrintableString directly. All values are ASCII
// letters and spaces, which PrintableString allows.
Name buildSubject() {
  Name name(X509_NAME_new());
  if (!name) throw OpenSslError("Cannot create the certificate subject");
  for (const auto& entry : kSubject) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.value.data());
    // The size is passed explicitly, 0 for the empty values. The closing -1 and 0 append each
    // entry as a separate element, so the certificate lists the attributes in the order of
    // kSubject.
    if (X509_NAME_add_entry_by_NID(name.get(), entry.nid, V_ASN1_PRINTABLESTRING, bytes,
                                   static_cast<int>(entry.value.size()), -1, 0) != 1) {
      throw OpenSslError("Cannot add a subject attribute");
    }
  }
  return name;
}

// Subject and issuer are the same name and the certificate is signed with its own key, which makes
// it self-signed. The name is copied and the key's reference count raised, so the caller keeps its
// key.
Certificate buildCertificate(EVP_PKEY* key) {
  Certificate certificate(X509_new());
  if (!certificate) throw OpenSslError("Cannot create a certificate");
  const auto subject = buildSubject();
  std::time_t now = std::time(nullptr);
  // Both bounds come from one reading of the clock, so the validity is exactly 3650 days.
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), kCertificateSerialNumber) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kCertificateValidityDays, 0, &now) ==
          nullptr ||
      X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), subject.get()) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    throw OpenSslError("Cannot fill in the certificate");
  }
  // Signing comes last because the signature covers the fields set above. Success returns the
  // signature's length, not 1.
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
    throw OpenSslError("Cannot sign the certificate");
  }
  return certificate;
}

// Runs one of OpenSSL's allocating i2d_* encoders and copies its output.
template <class Encoder>
Bytes encodeDer(Encoder encode, std::string_view what) {
  // A null pointer going in makes the encoder allocate the buffer itself; the caller then has to
  // release it with OPENSSL_free.
  unsigned char* raw = nullptr;
  const int length = encode(&raw);
  std::unique_ptr<unsigned char, OpenSslFree> owned(raw);
  if (length <= 0 || !owned)
    throw OpenSslError(std::string("Cannot encode the ") + std::string(what));
  return Bytes(owned.get(), owned.get() + length);
}

std::string base64(const Bytes& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 4 bytes need 4 * 2 + 1 = 9, and the resize below drops the NUL to
  // leave 8.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                      static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// `lineBreak` goes only between body lines; the marker lines are set off by a plain line feed, and
// nothing follows the last one. A body of 100 characters becomes lines of 64 and 36 with one
// `lineBreak` between them.
std::string toPem(std::string_view label, const Bytes& der, std::string_view lineBreak) {
  const auto body = base64(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t at = 0; at < body.size(); at += kPemLineLength) {
    if (at > 0) pem += lineBreak;
    pem += body.substr(at, kPemLineLength);
  }
  pem += "\n-----END " + std::string(label) + "-----";
  return pem;
}

// Gives -1 for a character outside the alphabet, '=' included, so padding in the middle of the
// text is refused.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding: OpenSSL's streaming decoder skips blanks and stops
// quietly at '-', which would turn a damaged certificate into a wrong fingerprint.
Bytes decodeBase64(std::string_view text) {
  const auto invalid = [] { return std::invalid_argument("Certificate is not valid base64"); };
  if (text.size() % 4 != 0) throw invalid();
  // At most two '=' count as padding; a third is treated as data and refused. Padding implies at
  // least four characters, hence three decoded bytes, so the final resize cannot go below zero.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool isPadding = i >= text.size() - padding;
    const int value = isPadding ? 0 : base64Value(text[i]);
    if (value < 0) throw invalid();
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    // Four characters fill 24 bits, taken out highest byte first. "QQ==" gives 16, 16, 0, 0, so
    // the buffer is 0x410000 and the bytes are 41 00 00; dropping the two padding bytes leaves
    // 0x41, the letter A.
    if (i % 4 == 3) {
      bytes.push_back(static_cast<unsigned char>(buffer >> 16));
      bytes.push_back(static_cast<unsigned char>(buffer >> 8));
      bytes.push_back(static_cast<unsigned char>(buffer));
      buffer = 0;
    }
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

std::string upperHex(const unsigned char* data, std::size_t size) {
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kUpperHexDigits[data[i] >> 4]);
    text.push_back(kUpperHexDigits[data[i] & 0x0F]);
  }
  return text;
}

// The BIO reads the caller's characters in place without copying them, so `text` must outlive it.
Bio memoryBio(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw OpenSslError("Cannot create a memory BIO");
  return bio;
}

}  // namespace

// `stop` is looked at only during the search for the key; once that is done, the remaining steps
// run to their end even if the flag is set.
StoredSecurityContext generateSecurityContext(const std::atomic<bool>* stop) {
  const auto key = generateKey(stop);
  const auto certificate = buildCertificate(key.get());
  const auto certificateDer = encodeDer(
      [&](unsigned char** out) { return i2d_X509(certificate.get(), out); }, "certificate");
  // For RSA keys both encoders write the PKCS#1 structures.
  const auto privateDer =
      encodeDer([&](unsigned char** out) { return i2d_PrivateKey(key.get(), out); }, "private key");
  const auto publicDer =
      encodeDer([&](unsigned char** out) { return i2d_PublicKey(key.get(), out); }, "public key");

  auto certificatePem = toPem(kCertificateLabel, certificateDer, "\r\n");
  // Has to come before the return statement, which moves `certificatePem` away.
  auto hash = calculateHashOfCertificate(certificatePem);
  return StoredSecurityContext{toPem(kPrivateKeyLabel, privateDer, "\n"),
                               toPem(kPublicKeyLabel, publicDer, "\n"), std::move(certificatePem),
                               std::move(hash)};
}

// The SHA-256 of the decoded DER, as 64 upper-case hex digits. Marker lines and line breaks are
// dropped before decoding, so the same certificate hashes alike with "\n" or "\r\n" and with or
// without its BEGIN and END lines.
std::string calculateHashOfCertificate(std::string_view pem) {
  std::string body;
  body.reserve(pem.size());
  std::size_t start = 0;
  // `start` may equal the size after a final line feed; that round sees an empty line and moves
  // `start` past the end. For "AB\nCD" it goes 0, 3, 6, and 6 > 5 ends the loop.
  while (start <= pem.size()) {
    auto end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    auto line = pem.substr(start, end - start);
    // A carriage return counts as part of the break only right before a line feed.
    if (end < pem.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && !line.starts_with("---")) body += line;
    start = end + 1;
  }
  const auto der = decodeBase64(body);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) !=
      1) {
    throw OpenSslError("SHA-256 failed");
  }
  return upperHex(digest.data(), digestLength);
}

// The first call makes the context while holding the lock, so callers arriving meanwhile wait and
// then share it. If _make throws, nothing is stored and the next call tries again.
const StoredSecurityContext& LazySecurityContext::get() {
  const std::lock_guard lock(_mutex);
  if (!_context) _context = _make();
  return *_context;
}

// The certificate is set before the key, so that the key can be checked against it. The TLS
// context takes its own references to both, and the local handles may go at return.
void useSecurityContext(SSL_CTX* tls, const StoredSecurityContext& context) {
  const auto certificateBio = memoryBio(context.certificate);
  const Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  if (!certificate) throw OpenSslError("Cannot read the certificate PEM");
  const auto keyBio = memoryBio(context.privateKey);
  const Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) throw OpenSslError("Cannot read the private key PEM");
  if (SSL_CTX_use_certificate(tls, certificate.get()) != 1) {
    throw OpenSslError("The TLS context refused the certificate");
  }
  if (SSL_CTX_use_PrivateKey(tls, key.get()) != 1 || SSL_CTX_check_private_key(tls) != 1) {
    throw OpenSslError("The TLS context refused the private key");
  }
}

}  // namespace skiffline
