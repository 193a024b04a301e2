// The offer (prepare-upload) and how its answers end a transfer: refused, never answered,
// too large for the receiver, or kept open while the receiver's user is asked.
#include "file_sender_fixture.hpp"

namespace skiffline::testing {
namespace {

TEST_F(FileSenderTest, APrepareThatIsRefusedOrNeverAnsweredEndsTheTransfer) {
  struct Case {
    unsigned status;  // 0: the peer never answers
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, R"({"message":"No"})", "The device declined"},
      {413, R"({"message":"Too many files"})", "The device refused the offer as too large (1 file)"},
      {400, R"({"message":"Request body malformed"})", "Request body malformed"},
      {500, "oops", "The device answered 500"},
      {0, "", "The device did not answer"},
  };
  for (const auto& c : cases) {
    http::Router router;
    router.post("/api/skiffline/v2/prepare-upload",
                [c](http::Request&) -> boost::asio::awaitable<http::Response> {
                  if (c.status == 0) {
                    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
                    co_await never.async_wait(boost::asio::use_awaitable);
                  }
                  co_return http::Response::text(c.status, c.body, "application/json");
                });
    Peer peer(core, std::move(router));
    auto sending = sender({source("a.bin", 10).string()}, peer.port(), {.prepareLimit = 500ms});
    const auto transfer = run(*sending);
    EXPECT_EQ(transfer.state, TransferState::failed) << c.status;
    EXPECT_EQ(transfer.message, c.message) << c.status;
  }
}

// Files offered as if found on the disk, gone by the time they would be read: an offer of
// `count` of them with names of `nameLength` characters, and nothing read or sent but it.
std::vector<OfferedFile> vanishedFiles(std::size_t count, std::size_t nameLength) {
  std::vector<OfferedFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto name = std::to_string(i) + ".dat";
    name.insert(0, nameLength - name.size(), 'n');
    files.push_back({.dto = {.id = newUuidV4(), .fileName = name, .size = 1},
                     .localPath = "/nonexistent/" + name});
  }
  return files;
}

// Declines every offer at once, noting how many files it was asked about.
class CountingDecliner final : public DecisionPort {
 public:
  void ask(QuestionId, const Question& question, Reply reply) override {
    if (const auto* offer = std::get_if<OfferQuestion>(&question)) asked = offer->fileCount;
    reply(false);
  }
  void withdraw(QuestionId) override {}
  std::size_t asked = 0;
};

// 100,000 files of names of 22 characters make an offer of 16.8 MB, above what other bodies
// may be: our receiver reads it whole and asks about every file (its user declines).
TEST_F(FileSenderTest, AnOfferOf100000FilesOfShortNamesIsReadWholeByOurReceiver) {
  CountingDecliner port;
  std::optional<Decisions> decisions;
  decisions.emplace(core.executor(), port);
  auto asking = options();
  asking.decisions = &*decisions;
  startService(asking);
  auto sending = sender(vanishedFiles(kMaxFilesPerSession, 22), this->port());
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.message, "The device declined");
  EXPECT_EQ(core.runOnCore([&] { return port.asked; }), kMaxFilesPerSession);
  stopService();
  core.runOnCore([&] { decisions.reset(); });
}

// A receiver that refuses an offer as too large answers at once and closes on the rest of it:
// the sender says so in words, whether its answer came before the write broke off or not.
TEST_F(FileSenderTest, AnOfferRefusedAsTooLargeIsSaidToBe) {
  struct Case {
    const char* name;
    std::size_t files;
    std::size_t nameLength;
  };
  const std::vector<Case> cases = {
      {"a body the socket takes whole", 1, 10},
      {"a body far beyond what the receiver reads before it closes", 100'000, 200},
  };
  for (const auto& c : cases) {
    http::Router router;
    router.post("/api/skiffline/v2/prepare-upload",
                [](http::Request&) -> boost::asio::awaitable<http::Response> {
                  throw http::BodyTooLarge();
                  co_return http::Response::text(200, "{}", "application/json");
                });
    Peer peer(core, std::move(router));
    auto sending = sender(vanishedFiles(c.files, c.nameLength), peer.port());
    const auto transfer = run(*sending);
    EXPECT_EQ(transfer.state, TransferState::failed) << c.name;
    EXPECT_EQ(transfer.message, "The device refused the offer as too large (" +
                                    std::to_string(c.files) + (c.files == 1 ? " file)" : " files)"))
        << c.name;
  }
}

// A receiver that keeps the prepare open (its user is asked): the transfer says it waits,
// then, once the answer comes, goes on; the text of a message is what arrives.
TEST_F(FileSenderTest, AMessageWaitsForTheReceiversUserAndSaysSo) {
  http::Router router;
  router.post("/api/skiffline/v2/prepare-upload",
              [](http::Request& request) -> boost::asio::awaitable<http::Response> {
                const auto body = co_await request.readAll();
                boost::asio::steady_timer asked(co_await boost::asio::this_coro::executor, 300ms);
                co_await asked.async_wait(boost::asio::use_awaitable);
                const auto offer = boost::json::parse(body).as_object().at("files").as_object();
                const auto& file = offer.begin()->value().as_object();
                EXPECT_EQ(file.at("preview").as_string(), "Lunch at noon?");
                EXPECT_EQ(file.at("size").as_int64(), 14);
                EXPECT_EQ(file.at("fileType").as_string(), "text/plain");
                co_return http::Response::text(403, R"({"message":"File transfer rejected."})",
                                               "application/json");
              });
  Peer peer(core, std::move(router));
  auto sending = std::make_unique<FileSender>(
      "t1", SendTarget{.address = "127.0.0.1", .port = peer.port(), .alias = "Receiver"}, self(),
      std::vector<OfferedFile>{offeredText("Lunch at noon?")},
      std::make_shared<boost::asio::ssl::context>(makeClientTlsContext(senderIdentity())),
      SenderOptions{.waitingNoticeDelay = 50ms});
  std::vector<std::string> told;
  sending->onEvent([&](const TransferEvent& event) {
    if (const auto* whole = std::get_if<TransferChanged>(&event))
      told.push_back(whole->transfer.message);
  });
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.text, "Lunch at noon?");
  EXPECT_EQ(told, (std::vector<std::string>{"", "Waiting for Receiver to accept", "",
                                            "The device declined"}));
}

}  // namespace
}  // namespace skiffline::testing
