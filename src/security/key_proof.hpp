#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

// How a Skiffline peer proves, inside the TLS connection that carries its offer, that it holds
// the key of the certificate it names, without the server ever asking for a client certificate
// (a certificate request makes some browsers show a certificate picker). Both ends take the
// same secret from the TLS session (RFC 5705 keying material exporter); the client signs it
// with its own key and sends the signature with its certificate in one request header. Another
// connection, or a replay of the header, has another secret, so the signature proves nothing
// there. Peers that send no such header are strangers, as any peer is.
namespace skiffline {

inline constexpr std::string_view kKeyProofHeader = "X-Skiffline-Key-Proof";
inline constexpr std::string_view kKeyProofLabel = "EXPORTER-skiffline-key-proof";
inline constexpr std::size_t kChannelBindingBytes = 32;

// The connection's exported secret; empty when the session gives none.
std::string channelBinding(SSL* ssl);

// The header value for this connection: its own certificate and key (those it would present
// as a client) sign its channel binding. "CERTIFICATE SIGNATURE", each base64. Empty when the
// connection has no key of its own.
std::string makeKeyProof(SSL* ssl);

// The fingerprint of the certificate the other end presented on this connection; empty when it
// presented none.
std::string peerFingerprint(SSL* ssl);

// The fingerprint (as calculateHashOfCertificate gives it) of the certificate in `proof` when
// its key signed `binding`; none when the proof is malformed, or signed anything else.
std::optional<std::string> provenFingerprint(std::string_view proof, std::string_view binding);

}  // namespace skiffline
