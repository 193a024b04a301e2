// The TLS face of the server, checked with the openssl command-line client.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/tls_context.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "support/test_identity.hpp"

namespace skiffline::http::testing {
namespace {

class Tls : public HttpServerTest {
 protected:
  void SetUp() override {
    Router router;
    router.get("/", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "hello", "text/plain");
    });
    startServer(std::move(router));
  }

  test::CommandResult sClient(const std::string& options) {
    return test::runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port()) + " " +
                            options);
  }
};

TEST_F(Tls, PlainHttpGetsNoHttpAnswer) {
  auto received = test::plainTcpExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
}

TEST_F(Tls, OnlyTls12AndNewerAreAccepted) {
  struct Case {
    std::string option;
    bool accepted;
  };
  // SECLEVEL=0 lets the client offer the old versions at all.
  for (const auto& c : std::vector<Case>{{"-tls1 -cipher DEFAULT@SECLEVEL=0", false},
                                         {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
                                         {"-tls1_2", true},
                                         {"-tls1_3", true}}) {
    auto result = sClient(c.option);
    bool negotiated = result.output.find("New, TLSv1") != std::string::npos;
    EXPECT_EQ(negotiated, c.accepted) << c.option << "\n" << result.output;
  }
}

TEST_F(Tls, Tls12UsesForwardSecretAeadCiphersOnly) {
  auto preferred = sClient("-tls1_2");
  EXPECT_NE(preferred.output.find("Cipher is ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos)
      << preferred.output;
  for (std::string weak : {"AES128-SHA", "ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256"}) {
    auto result = sClient("-tls1_2 -cipher " + weak);
    EXPECT_EQ(result.output.find("New, TLSv1.2"), std::string::npos) << weak << "\n"
                                                                     << result.output;
  }
}

TEST_F(Tls, Tls13PrefersAes128Gcm) {
  // The client lists AES-256 first; the server's order decides.
  auto result = sClient("-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
  EXPECT_NE(result.output.find("Cipher is TLS_AES_128_GCM_SHA256"), std::string::npos)
      << result.output;
}

TEST_F(Tls, ClientRenegotiationIsRefused) {
  // s_client renegotiates when it reads a line "R"; the pause lets the handshake finish first.
  auto result = test::runCommand(
      "(sleep 1; echo R; sleep 1) | openssl s_client -tls1_2 "
      "-connect 127.0.0.1:" +
      std::to_string(port()));
  ASSERT_NE(result.output.find("RENEGOTIATING"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("no renegotiation"), std::string::npos) << result.output;
}

TEST_F(Tls, NoClientCertificateIsAsked) {
  auto result = sClient("-tls1_2");
  EXPECT_NE(result.output.find("No client certificate CA names sent"), std::string::npos)
      << result.output;
}

TEST(TlsContext, UnusableKeyOrCertificateThrows) {
  const auto& identity = test::testIdentity();
  auto otherKey = test::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  ASSERT_EQ(otherKey.exitCode, 0) << otherKey.output;
  EXPECT_ANY_THROW(makeServerTlsContext("not a key", identity.certificatePem));
  EXPECT_ANY_THROW(makeServerTlsContext(identity.privateKeyPem, "not a certificate"));
  EXPECT_ANY_THROW(makeServerTlsContext(otherKey.output, identity.certificatePem));
  EXPECT_NO_THROW(makeServerTlsContext(identity.privateKeyPem, identity.certificatePem));
}

}  // namespace
}  // namespace skiffline::http::testing
