#include "store/kept_identity.hpp"

#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "security/context_pool.hpp"
#include "security/security_service.hpp"
#include "store/json_file.hpp"

namespace skiffline {
namespace {

constexpr std::string_view kServer = "server";
constexpr std::string_view kDevice = "device";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> bioOf(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The key is the certificate's: a file put together from two identities is no identity.
bool keyFitsCertificate(const StoredSecurityContext& context) {
  const auto certificateBio = bioOf(context.certificate);
  const auto keyBio = bioOf(context.privateKey);
  if (!certificateBio || !keyBio) return false;
  const std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

std::optional<StoredSecurityContext> contextOf(const boost::json::object& object,
                                               std::string_view name) {
  const auto* entry = object.if_contains(name);
  if (!entry || !entry->is_object()) return std::nullopt;
  StoredSecurityContext context;
  const auto text = [&](std::string_view key, std::string& into) {
    const auto* value = entry->as_object().if_contains(key);
    if (!value || !value->is_string()) return false;
    into = std::string(value->as_string());
    return true;
  };
  if (!text("privateKey", context.privateKey) || !text("publicKey", context.publicKey) ||
      !text("certificate", context.certificate))
    return std::nullopt;
  try {
    context.certificateHash = calculateHashOfCertificate(context.certificate);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  if (!keyFitsCertificate(context)) return std::nullopt;
  return context;
}

boost::json::object objectOf(const StoredSecurityContext& context) {
  return {{"privateKey", context.privateKey},
          {"publicKey", context.publicKey},
          {"certificate", context.certificate}};
}

}  // namespace

IdentityRead readKeptIdentity(const std::filesystem::path& dataFolder) {
  const auto file = dataFolder / kIdentityFileName;
  auto read = readJsonFile(file);
  if (read.state == JsonFileRead::State::missing) return {};
  if (read.state == JsonFileRead::State::damaged) return IdentityRead{.problem = read.problem};
  auto server = contextOf(read.object, kServer);
  auto device = contextOf(read.object, kDevice);
  if (!server || !device)
    return IdentityRead{.problem = file.string() + " does not hold two usable key pairs"};
  return IdentityRead{.identity = KeptIdentity{.server = std::move(*server),
                                               .device = std::move(*device)}};
}

void writeKeptIdentity(const std::filesystem::path& dataFolder, const KeptIdentity& identity) {
  writeJsonFile(dataFolder / kIdentityFileName,
                {{kServer, objectOf(identity.server)}, {kDevice, objectOf(identity.device)}},
                kPrivateFileMode);
}

KeptIdentity keptOrNewIdentity(const std::filesystem::path& dataFolder, std::string& problem) {
  auto read = readKeptIdentity(dataFolder);
  problem = read.problem;
  if (read.identity) return std::move(*read.identity);
  if (!problem.empty()) {
    // Kept for whoever wants to look at it, not overwritten.
    auto file = dataFolder / kIdentityFileName;
    auto aside = file;
    aside += kDamagedSuffix;
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    if (error) throw std::system_error(error, "cannot move " + file.string() + " aside");
  }
  SecurityContextPool pool(2, SecurityContextPool::makersFor(2));
  KeptIdentity identity{.server = pool.take(), .device = pool.take()};
  writeKeptIdentity(dataFolder, identity);
  return identity;
}

}  // namespace skiffline
