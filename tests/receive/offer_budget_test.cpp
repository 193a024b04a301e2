// Offers being read: what they hold together and from each address is bounded, each must be
// complete in its own time, and what they held is given back when they end. Against the real
// server on a TLS port, with peers at several loopback addresses.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receive/offer_budget.hpp"
#include "receive/receive_controller.hpp"
#include "server_fixture.hpp"
#include "support/https_client.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrepareV2 = "/api/skiffline/v2/prepare-upload";
constexpr std::string_view kBusy = R"({"message":"Blocked by another session"})";

TEST(OfferBudget, ChargesEachAddressAndAllTogetherAndGivesEverythingBack) {
  OfferBudget budget(
      {.perAddress = {.files = 10, .bytes = 1000}, .all = {.files = 25, .bytes = 5000}});
  struct Step {
    std::string address;
    std::size_t files;
    std::uint64_t bytes;
    bool fits;
  };
  const std::vector<Step> steps = {
      {"10.0.0.1", 10, 1000, true},  // an address at its allowance
      {"10.0.0.1", 1, 0, false},     // one file more from it
      {"10.0.0.2", 0, 1001, false},  // one byte more than an address may hold
      {"10.0.0.3", 10, 900, true},
      {"10.0.0.4", 4, 600, true},  // all together at their allowance of files (the refused too)
      {"10.0.0.5", 1, 0, false},   // one more, whoever sends it
  };
  std::vector<OfferBudget::Hold> holds;
  OfferAllowance total;
  for (const auto& step : steps) {
    holds.push_back(budget.hold(step.address));
    EXPECT_EQ(holds.back().charge(step.files, step.bytes), step.fits) << step.address;
    total.files += step.files;
    total.bytes += step.bytes;
    EXPECT_EQ(budget.held(), total) << step.address;
  }
  EXPECT_EQ(budget.heldBy("10.0.0.1"), (OfferAllowance{.files = 11, .bytes = 1000}));
  // A list of files that starts over holds fewer than before.
  EXPECT_TRUE(holds[3].charge(2, 950));
  EXPECT_EQ(budget.heldBy("10.0.0.3"), (OfferAllowance{.files = 2, .bytes = 950}));
  holds.clear();
  EXPECT_EQ(budget.held(), OfferAllowance{});
  EXPECT_EQ(budget.addresses(), 0u);
}

class OfferFloodTest : public ServerTest {
 protected:
  // What the offers being read hold, as the core thread sees it.
  OfferAllowance held() {
    return core.runOnCore([&] { return receiveController().offerBudget().held(); });
  }
  // Waits (bounded) until the offers being read hold `files` files (and `bytes`, when given).
  bool eventuallyHeld(std::size_t files, std::optional<std::uint64_t> bytes = std::nullopt) {
    for (int i = 0; i < 500; ++i) {
      const auto now = held();
      if (now.files == files && (!bytes || now.bytes == *bytes)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::vector<std::pair<std::string, std::string>> files(std::size_t count) {
    std::vector<std::pair<std::string, std::string>> named;
    for (std::size_t i = 0; i < count; ++i)
      named.emplace_back("f" + std::to_string(i), "file-" + std::to_string(i) + ".txt");
    return named;
  }

  // An offer sent up to its last two bytes, as a peer that means to hold it would: with a
  // piece of blanks behind its files, as the body is handed on a piece at a time, and
  // announcing `blanksToCome` more for blanks trickled before those two bytes.
  static std::unique_ptr<test::HttpsConnection> halfSent(std::uint16_t port,
                                                         const std::string& from,
                                                         const std::string& body,
                                                         std::size_t blanksToCome = 0) {
    constexpr std::size_t kPiece = 16 * 1024;
    auto connection = std::make_unique<test::HttpsConnection>(
        port, test::ClientOptions{.sourceAddress = from, .timeout = 20000ms});
    connection->sendRaw(std::string("POST ") + kPrepareV2 +
                        " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size() + kPiece + blanksToCome) + "\r\n\r\n" +
                        body.substr(0, body.size() - 2) + std::string(kPiece, ' '));
    return connection;
  }
};

// Half-sent offers from several addresses are held until an address, then all of them
// together, hold their allowance: the next offer is answered busy at once, as when a session is
// open, and holds nothing. Once the peers leave nothing is held, and an offer opens a session.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(OfferFloodTest, HalfSentOffersAreHeldOnlyUpToTheirAllowance) {
  auto configured = options();
  configured.offerLimits = {.perAddress = {.files = 100, .bytes = 64 * 1024},
                            .all = {.files = 250, .bytes = 1024 * 1024}};
  startService(configured);
  struct Step {
    std::string from;
    std::size_t files;
    std::size_t padding;  // blanks after the first file, before the rest
    bool refused;
  };
  const std::vector<Step> steps = {
      {"127.0.0.2", 100, 0, false},
      {"127.0.0.2", 10, 0, true},  // the address holds its allowance of files
      {"127.0.0.3", 100, 0, false},
      {"127.0.0.4", 1, 70 * 1024, true},  // more bytes than an address may hold
      {"127.0.0.4", 50, 0, false},        // all together at their allowance
      {"127.0.0.5", 1, 0, true},          // anyone's next
  };
  std::vector<std::unique_ptr<test::HttpsConnection>> holding;
  std::size_t heldFiles = 0;
  for (const auto& step : steps) {
    auto body = prepareBody(files(step.files));
    body.insert(body.find("},") + 2, std::string(step.padding, ' '));
    auto connection = halfSent(port(), step.from, body);
    if (step.refused) {
      const auto answer = connection->readResponse();
      EXPECT_EQ(answer.status, 409u) << step.from;
      EXPECT_EQ(answer.body, kBusy) << step.from;
      EXPECT_TRUE(connection->waitForClose()) << step.from;
    } else {
      heldFiles += step.files;
      holding.push_back(std::move(connection));
    }
    EXPECT_TRUE(eventuallyHeld(heldFiles)) << step.from;
  }
  EXPECT_FALSE(state()->session.has_value());
  for (auto& connection : holding) connection->drop();
  EXPECT_TRUE(eventuallyHeld(0, 0));
  EXPECT_EQ(core.runOnCore([&] { return receiveController().offerBudget().addresses(); }), 0u);
  const auto answer = test::httpsRequest(port(), "POST", kPrepareV2, prepareBody(files(100)), {},
                                         {.sourceAddress = "127.0.0.2"});
  EXPECT_EQ(answer.status, 200u) << answer.body;
  noteTokens(answer.body);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// An offer must be complete in its own time, however its bytes come: one that stops and one
// that trickles blanks well above the least progress are both cut off, and hold nothing after.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(OfferFloodTest, AnOfferNotCompleteInItsTimeIsCutOff) {
  auto configured = options();
  configured.prepareBodyTimeout = 1s;
  startService(configured);
  struct Case {
    const char* name;
    bool trickles;
  };
  for (const auto& c : {Case{"stopped", false}, Case{"trickling", true}}) {
    auto connection =
        halfSent(port(), "127.0.0.2", prepareBody(files(10)), c.trickles ? 1024 * 1024 : 0);
    bool closed = false;
    if (c.trickles) {
      // Bounded: the deadline is a second; this gives up after ten.
      for (int i = 0; i < 50 && !closed; ++i) {
        try {
          connection->sendRaw(std::string(2048, ' '));
        } catch (const boost::system::system_error&) {
          closed = true;
        }
        std::this_thread::sleep_for(200ms);
      }
    }
    EXPECT_TRUE(closed || connection->waitForClose()) << c.name;
    EXPECT_TRUE(eventuallyHeld(0, 0)) << c.name;
  }
  EXPECT_FALSE(state()->session.has_value());
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// What our own sender offers for 100,000 files of names of about 22 characters (16.8 MB, above
// what other bodies may be) is read and opens the session.
TEST_F(OfferFloodTest, AnOfferOf100000FilesWithNamesOf22CharactersOpensTheSession) {
  std::string body = R"({"info":)" + std::string(kSenderInfo) + R"(,"files":{)";
  for (std::size_t i = 0; i < kMaxFilesPerSession; ++i) {
    const auto number = std::to_string(i);
    const auto id = "c0ffee00-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
    const auto name = "scan-" + std::string(10 - number.size(), '0') + number + ".sample";
    if (i > 0) body += ',';
    body += '"' + id + R"(":{"id":")" + id + R"(","fileName":")" + name + R"(","size":)" +
            std::to_string(1'000'000 + i) + R"(,"fileType":"application/octet-stream"})";
  }
  body += "}}";
  ASSERT_GT(body.size(), http::kDefaultJsonBodyLimit);
  const auto answer = post(kPrepareV2, body);
  EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 200);
  ASSERT_TRUE(state()->session.has_value());
  EXPECT_EQ(state()->session->files.size(), kMaxFilesPerSession);
  EXPECT_EQ(held(), OfferAllowance{});
  noteTokens(answer.body);
}

}  // namespace
}  // namespace skiffline::testing
