#include "security/key_proof.hpp"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "security/security_service.hpp"

namespace skiffline {
namespace {

// Whatever is signed starts with this, so a signature made here is never one of anything else.
constexpr std::string_view kSignedPrefix = "skiffline key proof 1\n";
// Far more than a 2048-bit key's certificate and signature take.
constexpr std::size_t kMaxProofBytes = 8 * 1024;

struct Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string base64(const unsigned char* data, std::size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                static_cast<int>(size));
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

std::string signedText(std::string_view binding) {
  return std::string(kSignedPrefix).append(binding);
}

}  // namespace

std::string channelBinding(SSL* ssl) {
  if (ssl == nullptr) return {};
  std::string binding(kChannelBindingBytes, '\0');
  if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(binding.data()),
                                 binding.size(), kKeyProofLabel.data(), kKeyProofLabel.size(),
                                 nullptr, 0, 0) != 1)
    return {};
  return binding;
}

std::string makeKeyProof(SSL* ssl) {
  X509* certificate = ssl ? SSL_get_certificate(ssl) : nullptr;
  EVP_PKEY* key = ssl ? SSL_get_privatekey(ssl) : nullptr;
  const auto binding = channelBinding(ssl);
  if (!certificate || !key || binding.empty()) return {};
  unsigned char* der = nullptr;
  const int derSize = i2d_X509(certificate, &der);
  if (derSize <= 0) return {};
  const auto certificateText = base64(der, static_cast<std::size_t>(derSize));
  OPENSSL_free(der);

  const std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
  const auto message = signedText(binding);
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  return certificateText + " " + base64(signature.data(), size);
}

std::string peerFingerprint(SSL* ssl) {
  X509* certificate = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (certificate == nullptr) return {};
  unsigned char* der = nullptr;
  const int derSize = i2d_X509(certificate, &der);
  if (derSize <= 0) return {};
  const auto text = base64(der, static_cast<std::size_t>(derSize));
  OPENSSL_free(der);
  return calculateHashOfCertificate(text);
}

std::optional<std::string> provenFingerprint(std::string_view proof, std::string_view binding) {
  if (binding.size() != kChannelBindingBytes || proof.size() > kMaxProofBytes) return std::nullopt;
  const auto space = proof.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto certificateText = proof.substr(0, space);
  const auto der = fromBase64(certificateText);
  const auto signature = fromBase64(proof.substr(space + 1));
  if (!der || !signature) return std::nullopt;
  const unsigned char* at = der->data();
  const std::unique_ptr<X509, Free> certificate(
      d2i_X509(nullptr, &at, static_cast<long>(der->size())));
  if (!certificate || at != der->data() + der->size()) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  const std::unique_ptr<EVP_MD_CTX, Free> context(EVP_MD_CTX_new());
  const auto message = signedText(binding);
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
    return std::nullopt;
  // One line of base64 is a PEM body to the fingerprint's rule.
  return calculateHashOfCertificate(certificateText);
}

}  // namespace skiffline
