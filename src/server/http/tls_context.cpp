#include "server/http/tls_context.hpp"

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "transport/key_exchange.hpp"

namespace skiffline::http {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites: ECDHE key exchange and AEAD only. TLS 1.3 suites are all of that kind
// already; of them we prefer AES-128-GCM too, as for 1.2: as safe as AES-256 for this use,
// and ten rounds instead of fourteen for every byte a peer sends us.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

[[noreturn]] void throwOpenSslError(const char* what) {
  boost::system::error_code ec(static_cast<int>(::ERR_get_error()),
                               boost::asio::error::get_ssl_category());
  throw boost::system::system_error(ec, what);
}

}  // namespace

ssl::context makeServerTlsContext(std::string_view privateKeyPem, std::string_view certificatePem) {
  ssl::context context(ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::no_compression);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    throwOpenSslError("Cannot set the lowest TLS version");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    throwOpenSslError("Cannot set the TLS 1.2 ciphers");
  if (SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1)
    throwOpenSslError("Cannot set the TLS 1.3 suites");
  transport::nameKeyExchangeGroups(native);
  context.set_verify_mode(ssl::verify_none);
  context.use_certificate_chain(boost::asio::buffer(certificatePem.data(), certificatePem.size()));
  context.use_private_key(boost::asio::buffer(privateKeyPem.data(), privateKeyPem.size()),
                          ssl::context::pem);
  if (SSL_CTX_check_private_key(native) != 1)
    throwOpenSslError("The private key does not match the certificate");
  return context;
}

}  // namespace skiffline::http
