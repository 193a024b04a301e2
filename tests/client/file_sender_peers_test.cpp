// The sender against small peers that answer as other receivers might: one with only the first
// version of the routes, one that counts the uploads it has at once.
#include "file_sender_fixture.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::testing {
namespace {

struct V1Log {
  std::mutex mutex;
  std::vector<std::string> targets;
  std::string body;
};

TEST_F(FileSenderTest, AReceiverWithOnlyTheFirstVersionOfTheRoutesGetsTheFiles) {
  auto log = std::make_shared<V1Log>();
  http::Router router;
  router.post("/api/skiffline/v1/send-request",
              [log](http::Request& request) -> boost::asio::awaitable<http::Response> {
                const auto offer = boost::json::parse(co_await request.readAll()).as_object();
                boost::json::object tokens;
                for (const auto& [id, file] : offer.at("files").as_object())
                  tokens[id] = "token-" + std::string(id);
                co_return http::Response::text(200, boost::json::serialize(tokens),
                                               "application/json");
              });
  router.post("/api/skiffline/v1/send",
              [log](http::Request& request) -> boost::asio::awaitable<http::Response> {
                std::string body(100'000, '\0');
                std::string all;
                while (const auto n = co_await request.readSome(boost::asio::buffer(body)))
                  all.append(body.data(), n);
                const std::lock_guard lock(log->mutex);
                log->targets.push_back(request.target());
                log->body = all;
                co_return http::Response::text(200, "{}", "application/json");
              });
  Peer peer(core, std::move(router));
  const auto file = source("a.bin", 300'000);
  auto sending = sender({file.string()}, peer.port());
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  const std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->targets.size(), 1u);
  const auto id = transferFiles(transfer.files).front().first;
  EXPECT_EQ(log->targets[0], "/api/skiffline/v1/send?fileId=" + id + "&token=token-" + id);
  EXPECT_TRUE(sameBytes(log->body, readFile(file.string())));
}

// Counts the uploads a peer has under way at once; each is held until as many as expected are,
// so a sender that sent one after the other would show one at a time.
struct Overlap {
  std::mutex mutex;
  int underWay = 0;
  int most = 0;
};

// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(FileSenderTest, UploadsRunAtOnceUpToTheirNumberEachOnAConnectionOfItsOwn) {
  constexpr int kAtOnce = 3;
  auto overlap = std::make_shared<Overlap>();
  http::Router router;
  router.post(
      "/api/skiffline/v2/prepare-upload",
      [](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto offer = boost::json::parse(co_await request.readAll()).as_object();
        boost::json::object tokens;
        for (const auto& [id, file] : offer.at("files").as_object()) tokens[id] = "t";
        co_return http::Response::text(
            200, boost::json::serialize(boost::json::object{{"sessionId", "s"}, {"files", tokens}}),
            "application/json");
      });
  router.post("/api/skiffline/v2/upload",
              [overlap](http::Request& request) -> boost::asio::awaitable<http::Response> {
                co_await request.readAll();
                {
                  const std::lock_guard lock(overlap->mutex);
                  overlap->most = std::max(overlap->most, ++overlap->underWay);
                }
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                // Held until the others have come, or for a while when they never do.
                for (int i = 0; i < 200; ++i) {
                  {
                    const std::lock_guard lock(overlap->mutex);
                    if (overlap->most >= kAtOnce) break;
                  }
                  pause.expires_after(10ms);
                  co_await pause.async_wait(boost::asio::use_awaitable);
                }
                const std::lock_guard lock(overlap->mutex);
                --overlap->underWay;
                co_return http::Response::text(200, "{}", "application/json");
              });
  Peer peer(core, std::move(router));
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) paths.push_back(source("f" + std::to_string(i), 100, i).string());
  auto sending = sender(paths, peer.port(), {.uploadsAtOnce = kAtOnce});
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  const std::lock_guard lock(overlap->mutex);
  EXPECT_EQ(overlap->most, kAtOnce);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// A receiver spoken to byte by byte, for what our own server never does: it reads a
// connection's upload requests until it holds as many as its script says and only then answers
// them, in order, as scripted (a sender that waited for each answer before its next request
// would never get one), and it may close the connection after any answer or instead of one.

}  // namespace
}  // namespace skiffline::testing
