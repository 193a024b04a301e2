// The transport with both of its sides: a calling stream against an answering one over a real
// loopback connection, as our client meets a peer's server and a peer meets ours.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/core_thread.hpp"
#include "support/test_identity.hpp"
#include "transport/deadline.hpp"
#include "transport/tls_stream.hpp"

namespace skiffline::transport {
namespace {

using asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

asio::ssl::context answeringContext() {
  asio::ssl::context context(asio::ssl::context::tls_server);
  const auto& identity = test::testIdentity();
  context.use_certificate_chain(asio::buffer(identity.certificatePem));
  context.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
  return context;
}

// The caller checks nothing: peers present self-signed certificates.
asio::ssl::context callingContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  return context;
}

// Both ends of one loopback connection: the calling one first.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> connectedSockets() {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket calling(executor);
  co_await calling.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket answering = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair(std::move(calling), std::move(answering));
}

// Reads until `bytes` came or the stream failed: what came, and the failure.
asio::awaitable<std::pair<std::string, error_code>> readUpTo(TlsStream& stream, std::size_t bytes) {
  std::string text(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(text.data() + got, bytes - got));
    got += n;
    if (ec) {
      text.resize(got);
      co_return std::pair(std::move(text), ec);
    }
  }
  co_return std::pair(std::move(text), error_code{});
}

std::string patterned(std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A connection shaken hands on both sides, on the loop the test awaits it on.
struct Connection {
  asio::ssl::context answeringTls = answeringContext();
  asio::ssl::context callingTls = callingContext();
  std::optional<TlsStream> calling;
  std::optional<TlsStream> answering;

  asio::awaitable<std::tuple<error_code, error_code>> open() {
    auto [callingSocket, answeringSocket] = co_await connectedSockets();
    calling.emplace(std::move(callingSocket), callingTls.native_handle(), TlsStream::Mode::client);
    answering.emplace(std::move(answeringSocket), answeringTls.native_handle(),
                      TlsStream::Mode::tls);
    co_return co_await (calling->handshake() && answering->handshake());
  }
};

struct Exchange {
  error_code callingHandshake, answeringHandshake;
  error_code sent, read, answered, readBack;
  std::string arrived, arrivedBack;
};

TEST(TlsStream, CarriesEveryByteBothWaysWhateverItsSize) {
  struct Case {
    const char* what;
    std::size_t bytes;
    std::size_t batch;  // 0: the socket read one record at a time
  };
  const std::vector<Case> cases{{"one byte", 1, 0},
                                {"one whole record", 16 * 1024, 0},
                                {"a record and one byte more", 16 * 1024 + 1, 0},
                                {"many records, one at a time", 3 * 1024 * 1024 + 17, 0},
                                {"many records read in batches", 3 * 1024 * 1024 + 17, 256 * 1024}};
  test::CoreThread core;
  for (const auto& c : cases) {
    const std::string text = patterned(c.bytes);
    const std::string answer(text.rbegin(), text.rend());
    auto result = core.awaitOnCore([&]() -> asio::awaitable<Exchange> {
      Connection connection;
      Exchange exchange;
      std::tie(exchange.callingHandshake, exchange.answeringHandshake) = co_await connection.open();
      if (c.batch != 0) connection.answering->readInBatchesOf(c.batch);
      std::pair<std::string, error_code> read;
      std::tie(exchange.sent, read) = co_await (connection.calling->writeAll(asio::buffer(text)) &&
                                                readUpTo(*connection.answering, text.size()));
      std::tie(exchange.arrived, exchange.read) = std::move(read);
      std::tie(exchange.answered, read) =
          co_await (connection.answering->writeAll(asio::buffer(answer)) &&
                    readUpTo(*connection.calling, answer.size()));
      std::tie(exchange.arrivedBack, exchange.readBack) = std::move(read);
      co_return exchange;
    });
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(result.callingHandshake) << result.callingHandshake.message();
    EXPECT_FALSE(result.answeringHandshake) << result.answeringHandshake.message();
    EXPECT_FALSE(result.sent) << result.sent.message();
    EXPECT_FALSE(result.read) << result.read.message();
    EXPECT_FALSE(result.answered) << result.answered.message();
    EXPECT_FALSE(result.readBack) << result.readBack.message();
    EXPECT_TRUE(result.arrived == text) << result.arrived.size() << " of " << text.size();
    EXPECT_TRUE(result.arrivedBack == answer)
        << result.arrivedBack.size() << " of " << answer.size();
  }
}

TEST(TlsStream, KeptTextGoesOutBeforeWhatIsWrittenAfterIt) {
  struct Outcome {
    error_code written, read;
    std::string arrived;
  };
  const std::string_view whole = "first second third";
  test::CoreThread core;
  auto outcome = core.awaitOnCore([&]() -> asio::awaitable<Outcome> {
    Connection connection;
    co_await connection.open();
    auto& answering = *connection.answering;
    auto answer = [&]() -> asio::awaitable<error_code> {
      if (auto ec = co_await answering.writeSoon(asio::buffer(whole.substr(0, 6)))) co_return ec;
      if (auto ec = co_await answering.writeSoon(asio::buffer(whole.substr(6, 7)))) co_return ec;
      co_return co_await answering.writeAll(asio::buffer(whole.substr(13)));
    };
    auto [written, read] = co_await (answer() && readUpTo(*connection.calling, whole.size()));
    co_return Outcome{written, read.second, read.first};
  });
  EXPECT_FALSE(outcome.written) << outcome.written.message();
  EXPECT_FALSE(outcome.read) << outcome.read.message();
  EXPECT_EQ(outcome.arrived, whole);
}

TEST(TlsStream, ShutdownIsSeenAsTheEndOfTheStreamAndAnsweredInKind) {
  test::CoreThread core;
  auto [endSeen, closed] = core.awaitOnCore([&]() -> asio::awaitable<std::pair<error_code, bool>> {
    Connection connection;
    co_await connection.open();
    auto& answering = *connection.answering;
    char byte = 0;
    const auto read = co_await (connection.calling->shutdown() &&
                                    [&]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
      auto got = co_await answering.readSome(asio::buffer(&byte, 1));
      co_await answering.shutdown();
      co_return got;
    }());
    co_return std::pair(read.first, connection.calling->socket().is_open());
  });
  EXPECT_EQ(endSeen, asio::error::eof) << endSeen.message();
  EXPECT_TRUE(closed) << "a shutdown ends TLS, not the socket";
}

TEST(Deadline, AWaitPastItsLimitFailsAndClosesTheSocketWhileOneThatIsAnsweredDoesNot) {
  struct Case {
    const char* what;
    bool peerSends;
    std::chrono::milliseconds limit;
    bool expires;
  };
  const std::vector<Case> cases{
      {"the peer sends within the limit", true, std::chrono::seconds(30), false},
      {"the peer stays silent", false, std::chrono::milliseconds(20), true}};
  test::CoreThread core;
  for (const auto& c : cases) {
    struct Outcome {
      error_code read;
      bool expired = false;
      bool open = false;
    };
    auto outcome = core.awaitOnCore([&]() -> asio::awaitable<Outcome> {
      Connection connection;
      co_await connection.open();
      if (c.peerSends) co_await connection.calling->writeAll(asio::buffer(std::string_view("x")));
      Deadline deadline(connection.answering->socket());
      deadline.expiresAfter(c.limit);
      char byte = 0;
      auto [ec, n] = co_await connection.answering->readSome(asio::buffer(&byte, 1));
      deadline.expiresNever();
      co_return Outcome{ec, deadline.expired(), connection.answering->socket().is_open()};
    });
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<bool>(outcome.read), c.expires) << outcome.read.message();
    EXPECT_EQ(outcome.expired, c.expires);
    EXPECT_EQ(outcome.open, !c.expires);
  }
}

}  // namespace
}  // namespace skiffline::transport
