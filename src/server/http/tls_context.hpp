#pragma once

#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace skiffline::http {

// The server's TLS context from PEM texts: TLS 1.2 at least, AEAD ciphers with forward
// secrecy, our cipher order, no renegotiation, no client certificate asked, and no trusted
// authorities loaded (we never verify anyone). Throws boost::system::system_error with
// OpenSSL's text when the key or certificate cannot be loaded or do not match.
boost::asio::ssl::context makeServerTlsContext(std::string_view privateKeyPem,
                                               std::string_view certificatePem);

}  // namespace skiffline::http
