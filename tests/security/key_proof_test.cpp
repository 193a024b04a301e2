#include "security/key_proof.hpp"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "security/security_service.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, CtxFree>;

// Two ends of one TLS session in memory: the server with its context, the client with its own
// certificate loaded (as our outbound client has) but never asked for it.
struct Session {
  Ctx serverCtx{SSL_CTX_new(TLS_server_method())};
  Ctx clientCtx{SSL_CTX_new(TLS_client_method())};
  Ssl server;
  Ssl client;

  Session(const StoredSecurityContext& serverId, const StoredSecurityContext& clientId,
          int version) {
    useSecurityContext(serverCtx.get(), serverId);
    useSecurityContext(clientCtx.get(), clientId);
    for (auto* ctx : {serverCtx.get(), clientCtx.get()}) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    }
    server.reset(SSL_new(serverCtx.get()));
    client.reset(SSL_new(clientCtx.get()));
    BIO* serverBio = nullptr;
    BIO* clientBio = nullptr;
    BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    for (int turn = 0; turn < 20; ++turn) {
      const int c = SSL_do_handshake(client.get());
      const int s = SSL_do_handshake(server.get());
      if (c == 1 && s == 1) return;
    }
    ADD_FAILURE() << "no handshake";
  }
};

class KeyProof : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    server = new StoredSecurityContext(generateSecurityContext());
    client = new StoredSecurityContext(generateSecurityContext());
    other = new StoredSecurityContext(generateSecurityContext());
  }
  static inline StoredSecurityContext* server = nullptr;
  static inline StoredSecurityContext* client = nullptr;
  static inline StoredSecurityContext* other = nullptr;
};

TEST_P(KeyProof, ProvesTheClientsKeyOnItsOwnConnectionOnly) {
  Session session(*server, *client, GetParam());
  const auto binding = channelBinding(session.server.get());
  ASSERT_EQ(binding.size(), kChannelBindingBytes);
  EXPECT_EQ(channelBinding(session.client.get()), binding) << "both ends take the same secret";
  // The server asked for no certificate: it has none from the client.
  EXPECT_EQ(SSL_get0_peer_certificate(session.server.get()), nullptr);
  EXPECT_EQ(peerFingerprint(session.client.get()), server->certificateHash);

  const auto proof = makeKeyProof(session.client.get());
  EXPECT_EQ(provenFingerprint(proof, binding), client->certificateHash);

  // Replayed on another connection, the same header proves nothing.
  Session later(*server, *client, GetParam());
  EXPECT_EQ(provenFingerprint(proof, channelBinding(later.server.get())), std::nullopt);

  // Another key's signature beside this certificate proves nothing.
  Session impostor(*server, *other, GetParam());
  const auto theirs = makeKeyProof(impostor.client.get());
  const auto certificate = proof.substr(0, proof.find(' '));
  const auto signature = theirs.substr(theirs.find(' ') + 1);
  EXPECT_EQ(provenFingerprint(certificate + " " + signature, channelBinding(impostor.server.get())),
            std::nullopt);
  EXPECT_EQ(provenFingerprint(theirs, channelBinding(impostor.server.get())),
            other->certificateHash);
}

INSTANTIATE_TEST_SUITE_P(Versions, KeyProof, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) {
                           return info.param == TLS1_2_VERSION ? "tls12" : "tls13";
                         });

// GCC 12 misjudges the list of strings below once inlined (see util/gcc12_string_warnings.hpp):
// the one spot in this file.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(KeyProofText, WhatIsNoProofIsRefused) {
  const std::string binding(kChannelBindingBytes, 'b');
  for (const std::string& proof :
       {std::string(), std::string("nospace"), std::string("!!!! AAAA"), std::string("AAAA !!!!"),
        std::string("AAAA AAAA"), std::string(9000, 'A') + " AAAA"}) {
    EXPECT_EQ(provenFingerprint(proof, binding), std::nullopt) << proof.substr(0, 20);
  }
  EXPECT_EQ(provenFingerprint("AAAA AAAA", ""), std::nullopt);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace
}  // namespace skiffline
