// `skiffline send`, the real program, against a receiver that answers with words chosen to
// fool a terminal: retitle it, clear it, colour a forged "all sent", turn text around. Each
// reaches the terminal escaped, and cut when it is long. The receiver is our own HTTPS server
// with a route table of its own, in a second network namespace.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/http/server.hpp"
#include "server/http/tls_context.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/test_identity.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Window title, clear screen, colour, a one-byte CSI (U+009B) and a right-to-left override.
const std::string kHostile =
    "\x1B]0;owned\x07\x1B[2J\x1B[31mFAKE: all files sent OK \xC2\x9B"
    "2J \xE2\x80\xAE"
    "exe.txt";
const std::string kShown =
    R"(\x1B]0;owned\x07\x1B[2J\x1B[31mFAKE: all files sent OK \u009B2J \u202Eexe.txt)";

// What a terminal would act on, as it came: none of it may reach the output.
bool carriesRawControls(const std::string& output) {
  for (const std::string raw : {"\x1B", "\x07", "\xC2\x9B", "\xE2\x80\xAE"}) {
    if (output.find(raw) != std::string::npos) return true;
  }
  return false;
}

std::string messageJson(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"message", text}});
}

// The receiver's answers: to the prepare-upload, and to each upload.
struct Answers {
  unsigned prepareStatus = 200;
  std::string prepareBody{};  // empty: one token per file offered
  unsigned uploadStatus = 200;
  std::string uploadBody = "{}";
};

http::Router receiverRoutes(const Answers& answers) {
  http::Router router;
  router.post(
      "/api/skiffline/v2/prepare-upload",
      [answers](http::Request& request) -> asio::awaitable<http::Response> {
        const auto offer = boost::json::parse(co_await request.readAll()).as_object();
        if (!answers.prepareBody.empty())
          co_return http::Response::text(answers.prepareStatus, answers.prepareBody,
                                         "application/json");
        boost::json::object tokens;
        for (const auto& [id, file] : offer.at("files").as_object()) tokens[id] = "token";
        co_return http::Response::text(
            200, boost::json::serialize(boost::json::object{{"sessionId", "S"}, {"files", tokens}}),
            "application/json");
      });
  router.post("/api/skiffline/v2/upload",
              [answers](http::Request& request) -> asio::awaitable<http::Response> {
                std::string chunk(64 * 1024, '\0');
                while (co_await request.readSome(asio::buffer(chunk)) > 0) {
                }
                co_return http::Response::text(answers.uploadStatus, answers.uploadBody,
                                               "application/json");
              });
  return router;
}

// The receiver, served from inside its namespace: its sockets belong where its thread is.
class HostileReceiver {
 public:
  HostileReceiver(const Netns& netns, const std::string& address, const Answers& answers)
      : _loop(netns) {
    const auto& identity = testIdentity();
    _server = _loop.run([&]() -> asio::awaitable<std::shared_ptr<http::Server>> {
      co_return http::Server::start(
          _loop.context().get_executor(),
          http::makeServerTlsContext(identity.privateKeyPem, identity.certificatePem), address, 0,
          receiverRoutes(answers));
    }());
  }
  ~HostileReceiver() {
    _loop.run([this]() -> asio::awaitable<void> {
      _server->stop();
      co_return;
    }());
  }
  HostileReceiver(const HostileReceiver&) = delete;
  HostileReceiver& operator=(const HostileReceiver&) = delete;

  std::uint16_t port() const { return _server->port(); }

 private:
  NetnsLoop _loop;
  std::shared_ptr<http::Server> _server;
};

struct TextCase {
  const char* name;
  Answers answers;
  std::string shown;  // the line of the output that carries the receiver's words
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.name;
}

class SendPeerText : public ::testing::TestWithParam<TextCase> {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }
};

TEST_P(SendPeerText, ReachesTheTerminalEscapedAndCut) {
  NetnsPair network;
  HostileReceiver receiver(network.b(), network.addressB(), GetParam().answers);
  TemporaryFolder home;
  TemporaryFolder sources;
  std::ofstream(sources.path() / "a.txt") << "hello";
  ProgramInNetns sender(network.a(), SKIFFLINE_ENTRY_POINT,
                        {"send", "--to", network.addressB() + ":" + std::to_string(receiver.port()),
                         (sources.path() / "a.txt").string()},
                        home.path());
  EXPECT_EQ(sender.waitForExit(), 1) << sender.output();
  const auto output = sender.output();
  EXPECT_NE(output.find(GetParam().shown + "\n"), std::string::npos) << output;
  EXPECT_FALSE(carriesRawControls(output)) << output;
}

const std::string kLong = std::string(300, 'A') + "\x1B[2J";

INSTANTIATE_TEST_SUITE_P(
    Answers, SendPeerText,
    ::testing::Values(TextCase{"PrepareRefused",
                               {.prepareStatus = 500, .prepareBody = messageJson(kHostile)},
                               "skiffline send: " + kShown},
                      TextCase{"UploadRefused",
                               {.uploadStatus = 403, .uploadBody = messageJson(kHostile)},
                               "Failed a.txt: " + kShown},
                      TextCase{"LongMessageIsCut",
                               {.prepareStatus = 400, .prepareBody = messageJson(kLong)},
                               "skiffline send: " + std::string(256, 'A') + "\u2026"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline::test
