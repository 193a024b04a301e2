#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "receive/receive_controller.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::testing {
namespace {

namespace json = boost::json;

constexpr const char* kPrepareV2 = "/api/skiffline/v2/prepare-upload";
constexpr const char* kPrepareV1 = "/api/skiffline/v1/send-request";

using PrepareTest = ServerTest;

// Both versions of the route must refuse the same bodies with the same text. One accepted by
// mistake would open a session and turn the answers after it into 409, so the first failing row is
// the one to look at.
TEST_F(PrepareTest, RefusesBodiesThatOpenNoSession) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The rows are an array, cut-off JSON, no info, no files, info without an alias, and a size
  // given as the string "12". The row without an alias also has an empty files map, which shows
  // that a malformed body is reported ahead of an empty offer. The last row is well formed and
  // gets its own message.
  const Case cases[] = {
      {"[]", "Request body malformed"},
      {"{", "Request body malformed"},
      {R"({"files":{}})", "Request body malformed"},
      {R"({"info":{"alias":"S"}})", "Request body malformed"},
      {R"({"info":{"fingerprint":"F"},"files":{}})", "Request body malformed"},
      {R"({"info":{"alias":"S"},"files":{"a":{"id":"a","fileName":"a","size":"12","fileType":"text"}}})",
       "Request body malformed"},
      {R"({"info":{"alias":"S"},"files":{}})", "Request must contain at least one file"},
  };
  for (const auto& c : cases) {
    for (const char* path : {kPrepareV1, kPrepareV2}) {
      auto answer = post(path, c.body);
      EXPECT_EQ(answer.status, 400u) << c.body;
      EXPECT_EQ(answer.body, R"({"message":")" + c.message + "\"}") << c.body;
    }
  }
  // One check after the loop is enough: nothing here clears a session, so one opened by an earlier
  // row would still be there.
  EXPECT_FALSE(state()->session.has_value());
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(PrepareTest, OfferOfMoreThan100000FilesIs413) {
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(kMaxFilesPerSession + 1);
  for (std::size_t i = 0; i <= kMaxFilesPerSession; ++i)
    files.emplace_back("f" + std::to_string(i), "a.txt");
  const auto answer = post(kPrepareV2, prepareBody(files));
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, R"({"message":"Too many files"})");
  EXPECT_FALSE(state()->session.has_value());
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// An offer is read as it arrives, but its text going wrong does not end the reading: a body
// that is too large is answered 413 as when it was read whole, whenever its text went wrong.
TEST_F(PrepareTest, BodyTooLargeIs413ThoughItsTextWentWrongFirst) {
  const auto source = destination() + "/../offer.json";
  std::ofstream(source, std::ios::binary) << "x" << std::string(kPrepareBodyLimit, ' ');
  auto result = test::runCommand(
      "curl -sk -X POST -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" +
      test::shellQuote(source) + " " +
      test::shellQuote("https://127.0.0.1:" + std::to_string(port()) + kPrepareV2));
  EXPECT_EQ(result.output, R"({"message":"Request body too large"})");
  EXPECT_FALSE(state()->session.has_value());
}

TEST_F(PrepareTest, V2AnswersSessionIdAndOneTokenPerFileInRequestOrder) {
  auto answer = post(kPrepareV2, prepareBody({{"f2", "b.txt"}, {"f1", "a.txt"}}));
  ASSERT_EQ(answer.status, 200u);
  noteTokens(answer.body);
  auto session = state()->session;
  ASSERT_TRUE(session.has_value());
  const auto& files = session->files;
  ASSERT_EQ(files.size(), 2u);
  std::string expected = R"({"sessionId":")" + session->sessionId + R"(","files":{"f2":")" +
                         *files.receiving("f2").token + R"(","f1":")" +
                         *files.receiving("f1").token + "\"}}";
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(session->sessionId.size(), 36u);
  std::set<std::string> distinct{session->sessionId, *files.receiving("f1").token,
                                 *files.receiving("f2").token};
  EXPECT_EQ(distinct.size(), 3u);
}

// The answer to a large offer is made and written a piece at a time; the peer gets the same text
// and headers as for one written whole: its exact length, and UTF-8 named when an id needs it.
TEST_F(PrepareTest, ALargeAnswerIsTheTextItWouldBeWhole) {
  for (const bool ascii : {true, false}) {
    std::vector<std::pair<std::string, std::string>> offered;
    for (int i = 0; i < 3000; ++i) offered.emplace_back("file-" + std::to_string(i), "a.txt");
    if (!ascii) offered[1234].first = "caf\u00e9 \"q\"";
    auto answer = post(kPrepareV2, prepareBody(offered));
    ASSERT_EQ(answer.status, 200u);
    noteTokens(answer.body);
    const auto session = state()->session;
    ASSERT_TRUE(session.has_value());
    std::string expected = R"({"sessionId":")" + session->sessionId + R"(","files":{)";
    for (const auto row : session->files) {
      if (row.id() != "file-0") expected += ',';
      expected += json::serialize(json::string(row.id())) + ":\"" + *row.token() + '"';
    }
    expected += "}}";
    EXPECT_GT(expected.size(), 64u * 1024);
    EXPECT_EQ(answer.body, expected) << ascii;
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(answer.header("Content-Type"),
              ascii ? "application/json" : "application/json; charset=utf-8");
    setState([](ServerState s) {
      s.session.reset();
      return s;
    });
  }
}

// A received version-control folder can carry settings that run a command as soon as anyone
// (or a shell prompt) runs git in the folder: its files get no token, the rest do.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(PrepareTest, FilesInVersionControlFoldersAreSkippedAndTheRestAccepted) {
  struct Case {
    const char* name;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"proj/.git/config", true},
      {"proj/.git/hooks/post-checkout", true},
      {"proj/.GIT/HEAD", true},
      {"proj/.hg/hgrc", true},
      {"proj/.svn/entries", true},
      {"proj/.bzr/branch/branch.conf", true},
      {"proj/_darcs/prefs/defaults", true},
      {".git", true},
      {"proj/src/main.c", false},
      {"proj/.gitignore", false},
      {"proj/.github/workflows/ci.yml", false},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < cases.size(); ++i)
    files.emplace_back("f" + std::to_string(i), cases[i].name);
  for (const char* path : {kPrepareV2, kPrepareV1}) {
    const auto answer = post(path, prepareBody(files));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    noteTokens(answer.body);
    const auto parsed = json::parse(answer.body).as_object();
    const auto& tokens = path == kPrepareV2 ? parsed.at("files").as_object() : parsed;
    const auto session = *state()->session;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto id = "f" + std::to_string(i);
      const auto& file = session.files.receiving(id);
      if (cases[i].skipped) {
        EXPECT_FALSE(tokens.contains(id)) << cases[i].name;
        EXPECT_EQ(file.status, FileStatus::skipped) << cases[i].name;
        EXPECT_FALSE(file.token.has_value()) << cases[i].name;
        EXPECT_EQ(file.errorMessage, std::string(kVersionControlReason)) << cases[i].name;
      } else {
        EXPECT_TRUE(tokens.contains(id)) << cases[i].name;
        EXPECT_EQ(file.status, FileStatus::queue) << cases[i].name;
      }
    }
    EXPECT_EQ(session.status, SessionStatus::sending);
    // One line names the folders, each once.
    EXPECT_TRUE(_receiveLog->contains(
        "Skipped 8 files in version-control folders, which could run commands: proj/.git, "
        "proj/.GIT, proj/.hg, proj/.svn, proj/.bzr and 2 more"))
        << ::testing::PrintToString(receiveLog());
    setState([](ServerState s) { return s.copyWith({.session = nullptr}); });
  }
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// Nothing will ever be uploaded for an offer of skipped files only: the session ends at once
// instead of keeping every other sender out until it times out.
TEST_F(PrepareTest, OfferOfSkippedFilesOnlyEndsAtOnce) {
  const auto answer =
      post(kPrepareV2, prepareBody({{"f1", "a/.git/config"}, {"f2", "a/.git/HEAD"}}));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto parsed = json::parse(answer.body).as_object();
  EXPECT_TRUE(parsed.at("files").as_object().empty());
  // The session may end shortly after the answer has arrived, so the state is polled rather than
  // read once.
  EXPECT_TRUE(eventually([](const auto& s) { return !s->session.has_value(); }));
  EXPECT_TRUE(_receiveLog->contains("Received all files."));
  // prepare() expects status 200, so this shows that the next sender gets in.
  prepare({{"f1", "a.txt"}});
}

TEST_F(PrepareTest, V1AnswersTheBareTokenMap) {
  auto answer = post(kPrepareV1, prepareBody({{"f1", "a.txt"}}));
  ASSERT_EQ(answer.status, 200u);
  noteTokens(answer.body);
  EXPECT_EQ(answer.body, R"({"f1":")" + *state()->session->files.receiving("f1").token + "\"}");
}

TEST_F(PrepareTest, OpensASendingSessionDescribingSenderAndFiles) {
  auto body =
      R"({"info":{"alias":"Sender","version":"2.0","fingerprint":"F0"},"files":{)"
      R"("k":{"id":"f1","fileName":"docs/a.txt","size":5,"fileType":"text/plain","preview":"hi"}}})";
  auto answer = post(kPrepareV2, body);
  ASSERT_EQ(answer.status, 200u);
  noteTokens(answer.body);
  auto session = *state()->session;
  EXPECT_EQ(session.status, SessionStatus::sending);
  EXPECT_EQ(session.sender, (Device{.ip = "127.0.0.1",
                                    .version = "2.0",
                                    .port = 53317,
                                    .https = true,
                                    .fingerprint = "F0",
                                    .alias = "Sender"}));
  EXPECT_EQ(session.senderAlias, "Sender");
  EXPECT_EQ(session.destinationDirectory, destination());
  EXPECT_FALSE(session.cacheDirectory.empty());
  EXPECT_FALSE(session.saveToGallery);
  EXPECT_FALSE(session.startTime.has_value());
  EXPECT_FALSE(session.endTime.has_value());
  const auto& file = session.files.receiving("f1");
  EXPECT_EQ(file.file, (FileDto{.id = "f1",
                                .fileName = "docs/a.txt",
                                .size = 5,
                                .fileType = FileType::text,
                                .preview = "hi"}));
  EXPECT_EQ(file.status, FileStatus::queue);
  EXPECT_EQ(file.desiredName, "docs/a.txt");
  EXPECT_FALSE(file.path.has_value());
  EXPECT_TRUE(_receiveLog->contains("Session Id: " + session.sessionId));
  EXPECT_TRUE(_receiveLog->contains("Destination Directory: " + destination()));
}

// Cut where it comes in: the session, the transfers panel and the notification all take the
// alias from here.
TEST_F(PrepareTest, TheSendersAliasIsCutTo256Characters) {
  // Four MiB of one-byte letters: the offer must still be accepted, and substr, which counts
  // bytes, cuts at the same place as a count of characters.
  const std::string alias(4 * 1024 * 1024, 'a');
  auto answer = post(kPrepareV2, prepareBody({{"f1", "a.txt"}},
                                             R"({"alias":")" + alias + R"(","fingerprint":"F0"})"));
  ASSERT_EQ(answer.status, 200u);
  noteTokens(answer.body);
  const auto session = *state()->session;
  EXPECT_EQ(session.senderAlias, alias.substr(0, kMaxAliasCharacters));
  EXPECT_EQ(session.sender.alias, alias.substr(0, kMaxAliasCharacters));
}

TEST_F(PrepareTest, RepeatedFileIdKeepsTheLaterFileAtTheFirstPlace) {
  auto body = R"({"info":{"alias":"S"},"files":{)"
              R"("a":{"id":"x","fileName":"first.txt","size":1,"fileType":"text"},)"
              R"("b":{"id":"y","fileName":"other.txt","size":1,"fileType":"text"},)"
              R"("c":{"id":"x","fileName":"later.txt","size":1,"fileType":"text"}}})";
  auto answer = post(kPrepareV1, body);
  ASSERT_EQ(answer.status, 200u);
  noteTokens(answer.body);
  auto tokens = json::parse(answer.body).as_object();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens.begin()->key(), "x");
  auto files = state()->session->files;
  EXPECT_EQ(files.at(0).id(), "x");
  EXPECT_EQ(files.receiving("x").file.fileName, "later.txt");
}

TEST_F(PrepareTest, ExistingSessionIsAnsweredBeforeTheBodyArrives) {
  prepare({{"f1", "a.txt"}});
  test::HttpsConnection connection(port());
  // The head announces a million bytes and none of them follow. A server that waited for the body
  // before looking at the session would leave readResponse without an answer.
  connection.sendRaw(std::string("POST ") + kPrepareV2 +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  auto answer = connection.readResponse();
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"message":"Blocked by another session"})");
}

TEST_F(PrepareTest, TwoConcurrentPreparesOpenOneSession) {
  // Both requests are past their first check before either body is complete.
  auto body = prepareBody({{"f1", "a.txt"}});
  auto head = std::string("POST ") + kPrepareV2 +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  test::HttpsConnection first(port());
  test::HttpsConnection second(port());
  // Ten bytes leave each body incomplete, and the pause below gives the server time to take in
  // both heads while no session exists. The decision then falls when the bodies are completed,
  // which is where a second check is needed.
  first.sendRaw(head + body.substr(0, 10));
  second.sendRaw(head + body.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.sendRaw(body.substr(10));
  second.sendRaw(body.substr(10));
  auto a = first.readResponse();
  auto b = second.readResponse();
  // Which of the two wins is open, so the statuses are compared without regard to order.
  std::multiset<unsigned> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200u, 409u}));
  // Only the accepted answer holds tokens. From the 409 body, noteTokens would record the message
  // text as if it were one.
  noteTokens(a.status == 200 ? a.body : b.body);
}

}  // namespace
}  // namespace skiffline::testing
