#include "tls_identity.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace skiffline::test {

namespace {

constexpr int kKeyBits = 2048;
constexpr long kOneDay = 24L * 60 * 60;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The program's certificate text: base64 lines joined by CR LF, no line break at the end.
std::string certificateText(X509* certificate) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "write certificate");
  std::string pem = drain(bio.get());
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  const auto bodyStart = pem.find('\n') + 1;
  const auto bodyEnd = pem.rfind('\n');
  std::string text = pem.substr(0, bodyStart);
  for (std::size_t i = bodyStart; i < bodyEnd; ++i) {
    if (pem[i] == '\n') text += '\r';
    text += pem[i];
  }
  return text + pem.substr(bodyEnd);
}

}  // namespace

StoredSecurityContext makeIdentity(CertificateDates dates, const std::string& commonName) {
  const KeyPtr key(EVP_RSA_gen(kKeyBits));
  check(key != nullptr, "generate key");
  const CertPtr certificate(X509_new());
  check(X509_set_version(certificate.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1, "serial");
  const long start = dates == CertificateDates::expired ? -2 * kOneDay : 0;
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), start);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), start + kOneDay);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
  check(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

  StoredSecurityContext context;
  const BioPtr privateBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey_traditional(privateBio.get(), key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) == 1,
        "write private key");
  context.privateKey = drain(privateBio.get());
  context.certificate = certificateText(certificate.get());
  context.certificateHash = fingerprintOf(certificate.get());
  return context;
}

std::string fingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(X509_digest(certificate, EVP_sha256(), digest, &size) == 1, "digest");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace skiffline::test
