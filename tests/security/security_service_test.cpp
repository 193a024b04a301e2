#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "security/context_pool.hpp"
#include "security/security_service.hpp"
#include "support/temp_dir.hpp"
#include "util/openssl_error.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CommandResult {
  int exitCode;
  std::string output;  // stdout and stderr together
};

CommandResult run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    output.append(buffer.data(), n);
  }
  const int status = pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string writeFile(const testing::TempDir& dir, const std::string& name,
                      const std::string& content) {
  const auto path = (dir.path() / name).string();
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string withoutColons(std::string text) {
  std::erase(text, ':');
  return text;
}

std::time_t parseOpenSslDate(const std::string& text) {
  std::tm parts{};
  // openssl prints e.g. "Jan  2 03:04:05 2026 GMT".
  if (strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts) == nullptr) {
    throw std::runtime_error("unexpected date: " + text);
  }
  return timegm(&parts);
}

// One key generation is slow enough that the tests share a context where they can.
class SecurityContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    context = new StoredSecurityContext(generateSecurityContext());
    certificatePath = writeFile(dir(), "cert.pem", context->certificate);
    privateKeyPath = writeFile(dir(), "key.pem", context->privateKey);
    publicKeyPath = writeFile(dir(), "pub.pem", context->publicKey);
  }
  static void TearDownTestSuite() {
    delete context;
    context = nullptr;
  }
  static testing::TempDir& dir() {
    static testing::TempDir d;
    return d;
  }

  static inline StoredSecurityContext* context = nullptr;
  static inline std::string certificatePath;
  static inline std::string privateKeyPath;
  static inline std::string publicKeyPath;
};

TEST_F(SecurityContextTest, CertificateIsSelfSignedV3WithSerialOneAndNoExtensions) {
  const auto text = run("openssl x509 -noout -text -in " + certificatePath);
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text.output, HasSubstr("Serial Number: 1 (0x1)"));
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text.output,
              HasSubstr("Issuer: CN = Skiffline User, O = , OU = , L = , ST = , C = \n"));
  EXPECT_THAT(text.output,
              HasSubstr("Subject: CN = Skiffline User, O = , OU = , L = , ST = , C = \n"));
  EXPECT_THAT(text.output, HasSubstr("Public Key Algorithm: rsaEncryption"));
  EXPECT_THAT(text.output, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text.output, HasSubstr("Exponent: 65537 (0x10001)"));
  EXPECT_THAT(text.output, Not(HasSubstr("X509v3")));

  const auto verify = run("openssl verify -CAfile " + certificatePath + " " + certificatePath);
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

TEST_F(SecurityContextTest, NameValuesArePrintableStringsWithTheEmptyOnesPresent) {
  const auto parsed = run("openssl asn1parse -in " + certificatePath);
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
  const std::regex printable(R"(PRINTABLESTRING\s*:(.*))");
  std::vector<std::string> values;
  for (auto it = std::sregex_iterator(parsed.output.begin(), parsed.output.end(), printable);
       it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
  }
  const std::vector<std::string> name{"Skiffline User", "", "", "", "", ""};
  std::vector<std::string> issuerThenSubject = name;
  issuerThenSubject.insert(issuerThenSubject.end(), name.begin(), name.end());
  EXPECT_EQ(values, issuerThenSubject);
  EXPECT_THAT(parsed.output, HasSubstr(":stateOrProvinceName"));
  EXPECT_THAT(parsed.output, HasSubstr(":countryName"));
}

TEST_F(SecurityContextTest, ValidityRunsTenYearsFromCreationInUtcTime) {
  const auto dates = run("openssl x509 -noout -startdate -enddate -in " + certificatePath);
  ASSERT_EQ(dates.exitCode, 0) << dates.output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(dates.output, match, std::regex("notBefore=(.*)\nnotAfter=(.*)\n")))
      << dates.output;
  const auto notBefore = parseOpenSslDate(match[1]);
  const auto notAfter = parseOpenSslDate(match[2]);
  EXPECT_EQ(notAfter - notBefore, std::time_t{3650} * 24 * 60 * 60);
  // Generous bound: the point is "made now", not how fast.
  EXPECT_LT(std::abs(std::time(nullptr) - notBefore), 60 * 60);

  const auto parsed = run("openssl asn1parse -in " + certificatePath);
  const std::regex utcTime("UTCTIME");
  EXPECT_EQ(std::distance(std::sregex_iterator(parsed.output.begin(), parsed.output.end(), utcTime),
                          std::sregex_iterator()),
            2);
}

TEST_F(SecurityContextTest, FingerprintAgreesWithOpenSsl) {
  const auto result = run("openssl x509 -noout -fingerprint -sha256 -in " + certificatePath);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.output, match, std::regex("Fingerprint=([0-9A-F:]+)")))
      << result.output;
  EXPECT_EQ(context->certificateHash, withoutColons(match[1]));
  EXPECT_THAT(context->certificateHash, ::testing::MatchesRegex("[0-9A-F]{64}"));
}

TEST_F(SecurityContextTest, KeysAreOneConsistentPkcs1Pair) {
  const auto check = run("openssl rsa -check -noout -in " + privateKeyPath);
  ASSERT_EQ(check.exitCode, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr("RSA key ok"));

  const auto privateModulus = run("openssl rsa -noout -modulus -in " + privateKeyPath);
  const auto publicModulus =
      run("openssl rsa -RSAPublicKey_in -pubin -noout -modulus -in " + publicKeyPath);
  const auto certificateModulus = run("openssl x509 -noout -modulus -in " + certificatePath);
  ASSERT_EQ(publicModulus.exitCode, 0) << publicModulus.output;
  EXPECT_THAT(privateModulus.output, HasSubstr("Modulus="));
  EXPECT_EQ(privateModulus.output, publicModulus.output);
  EXPECT_EQ(privateModulus.output, certificateModulus.output);
}

TEST_F(SecurityContextTest, PemTextsHaveTheirExactLayout) {
  struct Case {
    std::string pem;
    std::string label;
    std::string lineBreak;
  };
  const std::vector<Case> cases{{context->certificate, "CERTIFICATE", "\r\n"},
                                {context->privateKey, "RSA PRIVATE KEY", "\n"},
                                {context->publicKey, "RSA PUBLIC KEY", "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto begin = "-----BEGIN " + c.label + "-----\n";
    const auto end = "\n-----END " + c.label + "-----";
    ASSERT_TRUE(c.pem.starts_with(begin));
    ASSERT_TRUE(c.pem.ends_with(end));
    const auto body = c.pem.substr(begin.size(), c.pem.size() - begin.size() - end.size());
    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
      const auto next = body.find(c.lineBreak, at);
      lines.push_back(body.substr(at, next - at));
      if (next == std::string::npos) break;
      at = next + c.lineBreak.size();
    }
    ASSERT_GT(lines.size(), 1u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::MatchesRegex("[A-Za-z0-9+/=]+"));
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u);
      }
      EXPECT_LE(lines[i].size(), 64u);
    }
  }
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(SecurityContextTest, FingerprintIgnoresTheLineBreakStyle) {
  std::string lf = context->certificate;
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
  std::string crlf;
  for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_NE(lf, context->certificate);

  EXPECT_EQ(calculateHashOfCertificate(lf), context->certificateHash);
  EXPECT_EQ(calculateHashOfCertificate(crlf), context->certificateHash);
  EXPECT_EQ(calculateHashOfCertificate(crlf + "\r\n\r\n"), context->certificateHash);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

TEST(SecurityContext, HashRejectsTextThatIsNotBase64) {
  for (const std::string pem :
       {"-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\nMIIB\rQQ==\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\nMIIBQ\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\nMI=B\n-----END CERTIFICATE-----"}) {
    EXPECT_THROW(calculateHashOfCertificate(pem), std::invalid_argument) << pem;
  }
}

TEST_F(SecurityContextTest, TwoContextsShareNothing) {
  const auto other = generateSecurityContext();
  EXPECT_NE(other.privateKey, context->privateKey);
  EXPECT_NE(other.publicKey, context->publicKey);
  EXPECT_NE(other.certificate, context->certificate);
  EXPECT_NE(other.certificateHash, context->certificateHash);
}

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using TlsSession = std::unique_ptr<SSL, decltype(&SSL_free)>;

std::string fingerprintOf(const X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (certificate == nullptr ||
      X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
    return "none";
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789ABCDEF"[digest[i] >> 4];
    hex += "0123456789ABCDEF"[digest[i] & 0x0F];
  }
  return hex;
}

// Steps both ends of an in-memory connection until each has finished its handshake.
bool handshake(SSL* client, SSL* server) {
  constexpr int kMaxSteps = 100;
  bool clientDone = false;
  bool serverDone = false;
  for (int step = 0; step < kMaxSteps && !(clientDone && serverDone); ++step) {
    for (auto [ssl, done] : {std::pair{client, &clientDone}, std::pair{server, &serverDone}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int error = SSL_get_error(ssl, rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    }
  }
  return clientDone && serverDone;
}

TEST_F(SecurityContextTest, ServesAndPresentsAClientCertificateInATlsHandshake) {
  const auto other = std::make_unique<StoredSecurityContext>(generateSecurityContext());
  TlsContext serverTls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  TlsContext clientTls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(serverTls && clientTls);
  useSecurityContext(serverTls.get(), *context);
  useSecurityContext(clientTls.get(), *other);
  // Peers are self-signed: the server asks for the client's certificate and takes any.
  SSL_CTX_set_verify(serverTls.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_verify(clientTls.get(), SSL_VERIFY_NONE, nullptr);

  TlsSession server(SSL_new(serverTls.get()), SSL_free);
  TlsSession client(SSL_new(clientTls.get()), SSL_free);
  BIO* clientSide = nullptr;
  BIO* serverSide = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&clientSide, 0, &serverSide, 0), 1);
  SSL_set_bio(client.get(), clientSide, clientSide);
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  ASSERT_TRUE(handshake(client.get(), server.get()));
  EXPECT_EQ(fingerprintOf(SSL_get0_peer_certificate(client.get())), context->certificateHash);
  EXPECT_EQ(fingerprintOf(SSL_get0_peer_certificate(server.get())), other->certificateHash);
}

TEST_F(SecurityContextTest, LoadsIntoAnAsioTlsContextFromMemory) {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  EXPECT_NO_THROW(tls.use_certificate_chain(boost::asio::buffer(context->certificate)));
  EXPECT_NO_THROW(tls.use_private_key(boost::asio::buffer(context->privateKey),
                                      boost::asio::ssl::context::pem));
  EXPECT_EQ(SSL_CTX_check_private_key(tls.native_handle()), 1);
}

TEST(SecurityContext, LoadingRefusesAKeyOfAnotherCertificate) {
  auto mixed = generateSecurityContext();
  mixed.privateKey = generateSecurityContext().privateKey;
  TlsContext tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_THROW(useSecurityContext(tls.get(), mixed), std::runtime_error);
}

TEST(SecurityContext, ProcessWideContextIsMadeOnceForAllThreads) {
  LazySecurityContext securityContext;
  const StoredSecurityContext* seen[2] = {};
  std::thread a([&] { seen[0] = &securityContext.get(); });
  std::thread b([&] { seen[1] = &securityContext.get(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &securityContext.get());
  EXPECT_EQ(securityContext.get().certificateHash,
            calculateHashOfCertificate(securityContext.get().certificate));
}

TEST(SecurityContext, AGenerationToldToStopGivesUp) {
  const std::atomic<bool> stop{true};
  EXPECT_THROW(generateSecurityContext(&stop), OpenSslError);
}

// Each context given out once, whole, and a take beyond those made ahead still gets one.
TEST(SecurityContextPool, HandsOutDistinctContextsAlsoBeyondThoseMadeAhead) {
  SecurityContextPool source(2, 2);
  std::set<std::string> fingerprints;
  for (int i = 0; i < 3; ++i) {
    const auto context = source.take();
    EXPECT_EQ(context.certificateHash, calculateHashOfCertificate(context.certificate));
    fingerprints.insert(context.certificateHash);
  }
  EXPECT_EQ(fingerprints.size(), 3u);
}

// The generations not wanted are stopped (a destruction that joined them otherwise would wait
// for them to end on their own), and one that nobody took is no reason to hang.
TEST(SecurityContextPool, EndsWhateverIsLeftWhenItGoes) {
  {
    SecurityContextPool source(1, 4);
    EXPECT_FALSE(source.take().privateKey.empty());
  }
  { SecurityContextPool untouched(1, 2); }
}

}  // namespace
}  // namespace skiffline
