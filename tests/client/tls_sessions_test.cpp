// Register calls against a real TLS server made as ours is: the second call to the same peer
// resumes the session the first was given, unless the peer resumes nothing; both ends agree on
// X25519 whatever the host's OpenSSL policy puts first.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "client/http_client.hpp"
#include "server/http/tls_context.hpp"
#include "support/command.hpp"
#include "support/test_identity.hpp"
#include "transport/tls_stream.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the server saw of one connection's handshake.
struct Seen {
  bool resumed = false;
  int group = 0;  // the NID of the key exchange's group
};

// Our server's TLS set-up on 127.0.0.1, answering each request with {} and closing.
class AnsweringServer {
 public:
  explicit AnsweringServer(asio::io_context& loop, void (*adjust)(SSL_CTX*) = nullptr)
      : _tls(http::makeServerTlsContext(test::testIdentity().privateKeyPem,
                                        test::testIdentity().certificatePem)),
        _acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    if (adjust != nullptr) adjust(_tls.native_handle());
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) +
           "/api/skiffline/v2/register";
  }
  std::uint16_t port() const { return _acceptor.local_endpoint().port(); }

  // Serves `connections` connections, one after the other; with `answer`, each gets an HTTP
  // answer once its request is in, else only the handshake.
  asio::awaitable<void> serve(int connections, bool answer = true) {
    for (int i = 0; i < connections; ++i) {
      auto socket = co_await _acceptor.async_accept(asio::use_awaitable);
      transport::TlsStream stream(std::move(socket), _tls.native_handle());
      if (co_await stream.handshake()) continue;
      seen.push_back({.resumed = SSL_session_reused(stream.nativeHandle()) == 1,
                      .group = SSL_get_negotiated_group(stream.nativeHandle())});
      if (!answer) continue;
      std::string request;
      char buffer[4096];
      while (!requestComplete(request)) {
        auto [ec, n] = co_await stream.readSome(asio::buffer(buffer));
        if (ec) break;
        request.append(buffer, n);
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      co_await stream.writeAll(asio::buffer(reply));
      co_await stream.shutdown();
    }
  }

  std::vector<Seen> seen;

 private:
  static bool requestComplete(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = request.find("Content-Length: ");
    const auto length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
    return request.size() >= end + 4 + length;
  }

  asio::ssl::context _tls;
  tcp::acceptor _acceptor;
};

StoredSecurityContext clientIdentity() {
  const auto& identity = test::testIdentity();
  return {.privateKey = identity.privateKeyPem, .certificate = identity.certificatePem};
}

// Three register calls to one peer, one after the other: what the server saw of each.
std::vector<Seen> threeCalls(void (*adjust)(SSL_CTX*)) {
  asio::io_context loop;
  AnsweringServer server(loop, adjust);
  const auto client = createClient(clientIdentity());
  asio::co_spawn(loop, server.serve(3), asio::detached);
  const boost::json::value body = {{"alias", "caller"}};
  std::vector<unsigned> statuses;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int call = 0; call < 3; ++call)
          statuses.push_back((co_await client.postJson(server.url(), body)).status);
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200}));
  return server.seen;
}

void tls12Only(SSL_CTX* context) {
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
}
void tls13Only(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
}
void resumesNothing(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

TEST(TlsSessions, LaterCallsToAPeerResumeTheSessionItGave) {
  struct Case {
    const char* name;
    void (*adjust)(SSL_CTX*);
  };
  for (const auto& c : {Case{"as our server is", nullptr}, Case{"TLS 1.3 only", tls13Only},
                        Case{"TLS 1.2 only", tls12Only}}) {
    SCOPED_TRACE(c.name);
    const auto seen = threeCalls(c.adjust);
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_FALSE(seen[0].resumed);
    // The third too: with TLS 1.2 a resumed connection brings no new session to keep.
    EXPECT_TRUE(seen[1].resumed);
    EXPECT_TRUE(seen[2].resumed);
    EXPECT_EQ(seen[0].group, NID_X25519);
  }
}

TEST(TlsSessions, APeerThatResumesNothingGetsAFullHandshakeEachTime) {
  const auto seen = threeCalls(resumesNothing);
  ASSERT_EQ(seen.size(), 3U);
  for (const auto& each : seen) {
    EXPECT_FALSE(each.resumed);
    EXPECT_EQ(each.group, NID_X25519);
  }
}

// openssl s_client as any TLS 1.2 peer: our server picks X25519 itself, whatever the host's
// policy lists first.
TEST(TlsSessions, OurServerPicksX25519ForATls12Peer) {
  asio::io_context loop;
  AnsweringServer server(loop);
  asio::co_spawn(loop, server.serve(1, /*answer=*/false), asio::detached);
  std::string output;
  std::thread client([&] {
    output = test::runCommand("openssl s_client -tls1_2 -connect 127.0.0.1:" +
                              std::to_string(server.port()) + " </dev/null 2>&1")
                 .output;
  });
  loop.run();
  client.join();
  EXPECT_NE(output.find("Server Temp Key: X25519"), std::string::npos) << output;
}

}  // namespace
}  // namespace skiffline
