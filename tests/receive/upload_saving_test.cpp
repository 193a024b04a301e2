// Streaming bodies into files, the file's and the session's bookkeeping, and the end of a session.

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_mounts.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::testing {
namespace {

namespace fs = std::filesystem;
// Sends whole, chunked, slow, broken and wrongly sized bodies to a running server, then compares
// the destination folder with the state kept for each file. A test prepares a session with names
// and announced sizes, uploads by file id and token, and reads the result through fileOf or
// state(). A session closes with its last open file, so tests that look at it afterwards announce
// one more file than they send. Where a raw connection is used, the state changes on the server's
// side and is waited for with eventually().
constexpr std::int64_t kMiB = 1024 * 1024;

class UploadTest : public ServerTest {
 protected:
  ReceivingFile fileOf(const std::string& fileId) {
    return state()->session->files.receiving(fileId);
  }
  using Sizes = ServerTest::Sizes;
};

// A sender that keeps its upload alive with a byte now and then fails it: the file is failed,
// nothing of it stays, and the session goes on.
TEST_F(UploadTest, TricklingUploadIsCutOffAndLeavesNothing) {
  auto configured = options();
  configured.http.transferTimeout = std::chrono::milliseconds(500);
  startService(configured);
  auto session = prepare({{"f1", "slow.bin"}, {"f2", "next.bin"}}, {{"f1", 100000}, {"f2", 4}});
  test::HttpsConnection upload(port());
  upload.sendRaw("POST " + uploadTarget(session, "f1") +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  for (int i = 0; i < 30 && fileOf("f1").status == FileStatus::sending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      upload.sendRaw("t");
    } catch (const std::exception&) {
      break;
    }
  }
  EXPECT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("f1").status == FileStatus::failed;
  }));
  EXPECT_TRUE(fs::is_empty(destination())) << "nor under its partial name";
  EXPECT_EQ(post(uploadTarget(session, "f2"), "next").status, 200u);
}

TEST_F(UploadTest, SavesTheBytesSentWithContentLength) {
  auto session = prepare({{"f1", "big.bin"}, {"f2", "other.bin"}}, {{"f1", 3 * kMiB}});
  const auto bytes = randomBytes(3 * kMiB);
  auto answer = post(uploadTarget(session, "f1"), bytes);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_TRUE(sameBytes(readFile(destination() + "/big.bin"), bytes));

  auto file = fileOf("f1");
  EXPECT_EQ(file.status, FileStatus::finished);
  EXPECT_EQ(file.path, destination() + "/big.bin");
  // The token is gone from the state once it was used, which is why tests take it from the
  // prepared session.
  EXPECT_FALSE(file.token.has_value());
  EXPECT_EQ(state()->session->startTime, clock.epochMillis());
  EXPECT_TRUE(_receiveLog->contains("Saving big.bin to " + destination() + "/big.bin"));
  EXPECT_TRUE(_receiveLog->contains("Saved big.bin."));
}

// A small file is read whole and written on a worker (or on the loop, with none): its lines in
// the log still say where it went, and tell of no name taken meanwhile when none was.
TEST_F(UploadTest, ASmallFileIsLoggedAsSavedWhereItWent) {
  WorkerPool workers({.threads = 2});
  // The pool first: the service is running without it when the pool goes.
  for (auto* fileWork : {&workers, static_cast<WorkerPool*>(nullptr)}) {
    const std::string name = fileWork != nullptr ? "on-a-worker.txt" : "on-the-loop.txt";
    SCOPED_TRACE(name);
    auto changed = options();
    changed.fileWork = fileWork;
    startService(changed);
    auto session = prepare({{"f1", name}, {"f2", "other.txt"}}, {{"f1", 5}});
    EXPECT_EQ(post(uploadTarget(session, "f1"), "hello").status, 200u);
    EXPECT_EQ(readFile(destination() + "/" + name), "hello");
    EXPECT_TRUE(_receiveLog->contains("Saving " + name + " to " + destination() + "/" + name));
    EXPECT_TRUE(_receiveLog->contains("Saved " + name + "."));
  }
  for (const auto& line : receiveLog())
    EXPECT_EQ(line.find("taken meanwhile"), std::string::npos) << line;
}

TEST_F(UploadTest, SavesAChunkedBodySentByCurl) {
  auto session = prepare({{"f1", "chunked.bin"}, {"f2", "other.bin"}}, {{"f1", 3 * kMiB}});
  // Beside the destination, not in it, so the source cannot be mistaken for a received file.
  const auto source = destination() + "/../source.bin";
  const auto bytes = randomBytes(3 * kMiB, 11);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before curl
  // opens the file.
  std::ofstream(source, std::ios::binary) << bytes;
  // The empty Expect header stops curl from asking for "100 Continue" before it sends the body.
  auto result = test::runCommand(
      "curl -sk -X POST -H 'Transfer-Encoding: chunked' -H 'Expect:' --data-binary @" +
      test::shellQuote(source) + " " +
      test::shellQuote("https://127.0.0.1:" + std::to_string(port()) +
                       uploadTarget(session, "f1")));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "{}");
  EXPECT_TRUE(sameBytes(readFile(destination() + "/chunked.bin"), bytes));
}

TEST_F(UploadTest, PlacesFilesInSubFoldersAndNeverOverwrites) {
  fs::create_directories(destination() + "/photos/2024");
  std::ofstream(destination() + "/a.txt") << "old";
  std::ofstream(destination() + "/a-2.txt") << "old 2";
  auto session =
      prepare({{"f1", "photos/2024/a.jpg"}, {"f2", "a.txt"}, {"f3", "a.txt"}, {"f4", "x"}},
              {{"f1", 3}, {"f2", 5}, {"f3", 5}});
  EXPECT_EQ(post(uploadTarget(session, "f1"), "jpg").status, 200u);
  // a.txt and a-2.txt are taken, so this one becomes a-3.txt and the next, of the same name,
  // a-4.txt. f4 is not sent and keeps the session open for fileOf.
  EXPECT_EQ(post(uploadTarget(session, "f2"), "new 3").status, 200u);
  EXPECT_EQ(post(uploadTarget(session, "f3"), "new 4").status, 200u);
  EXPECT_EQ(readFile(destination() + "/photos/2024/a.jpg"), "jpg");
  EXPECT_EQ(readFile(destination() + "/a.txt"), "old");
  EXPECT_EQ(readFile(destination() + "/a-2.txt"), "old 2");
  EXPECT_EQ(readFile(destination() + "/a-3.txt"), "new 3");
  EXPECT_EQ(readFile(destination() + "/a-4.txt"), "new 4");
  EXPECT_EQ(fileOf("f3").path, destination() + "/a-4.txt");
}

TEST_F(UploadTest, NamesThatLeaveTheDestinationFailTheFile) {
  // The destination's parent is the test's own folder; the third name is absolute.
  const auto absolute = destination() + "/../absolute.txt";
  // The second name starts inside and then climbs: docs, back to the destination, then its parent.
  // Looking only at the start of the name would let it through.
  const std::vector<std::pair<std::string, std::string>> names = {{"f1", "../escaped.txt"},
                                                                  {"f2", "docs/../../escaped.txt"},
                                                                  {"f3", absolute},
                                                                  {"f4", "keep.txt"}};
  auto session = prepare(names, {{"f1", 4}, {"f2", 4}, {"f3", 4}});
  for (const auto& fileId : {"f1", "f2", "f3"}) {
    auto answer = post(uploadTarget(session, fileId), "evil");
    EXPECT_EQ(answer.status, 500u) << fileId;
    EXPECT_EQ(answer.body, R"({"message":"Could not save file"})") << fileId;
    auto file = fileOf(fileId);
    EXPECT_EQ(file.status, FileStatus::failed) << fileId;
    EXPECT_TRUE(file.errorMessage.has_value() && !file.errorMessage->empty()) << fileId;
    EXPECT_FALSE(file.path.has_value()) << fileId;
  }
  EXPECT_FALSE(fs::exists(destination() + "/../escaped.txt"));
  EXPECT_FALSE(fs::exists(absolute));
  // Also shows that no docs folder was left behind by the second name.
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(UploadTest, BodyThatBreaksOffLeavesNoFileAndFailsTheFile) {
  auto session = prepare({{"f1", "broken.bin"}, {"f2", "other.bin"}}, {{"f1", 1000000}});
  {
    test::HttpsConnection connection(port());
    connection.sendRaw("POST " + uploadTarget(session, "f1") +
                       " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                       randomBytes(100000));
    ASSERT_TRUE(eventually([](const auto& s) {
      return s->session->files.receiving("f1").status == FileStatus::sending;
    }));
    connection.drop();
  }
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("f1").status == FileStatus::failed;
  }));
  EXPECT_TRUE(fileOf("f1").errorMessage.has_value());
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_EQ(state()->session->status, SessionStatus::sending);
}

// A body must be as long as its file was announced, whether it comes with a Content-Length or
// chunked: a sender cannot make a small file a big one, nor leave a truncated one.
TEST_F(UploadTest, BodyOfAnotherSizeThanAnnouncedFailsTheFileAndLeavesNothing) {
  struct Case {
    const char* name;
    std::int64_t announced;
    std::int64_t sent;
    bool chunked;
    const char* reason;
  };
  // Chunked bodies declare no length up front, so their size shows only as they are read. In the
  // last row even an empty body is too long, since 0 is more than -1.
  const std::vector<Case> cases = {
      {"longerWithContentLength", 1, 2 * kMiB, false, "File is larger than announced"},
      {"longerChunked", 1, 2 * kMiB, true, "File is larger than announced"},
      {"oneByteLonger", 1000, 1001, false, "File is larger than announced"},
      {"shorterWithContentLength", 5 * kMiB, 1, false, "File is smaller than announced"},
      {"shorterChunked", 1000, 999, true, "File is smaller than announced"},
      {"announcedBelowZero", -1, 0, false, "File is larger than announced"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  Sizes sizes;
  for (const auto& c : cases) {
    files.emplace_back(c.name, std::string(c.name) + ".bin");
    sizes[c.name] = c.announced;
  }
  files.emplace_back("open", "open.txt");  // never sent: keeps the session to look at
  const auto session = prepare(files, sizes);
  for (const auto& c : cases) {
    test::Headers headers;
    if (c.chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    const auto answer = request("POST", uploadTarget(session, c.name),
                                randomBytes(static_cast<std::size_t>(c.sent)), headers);
    EXPECT_EQ(answer.status, 500u) << c.name;
    EXPECT_EQ(answer.body, R"({"message":"Could not save file"})") << c.name;
    const auto file = fileOf(c.name);
    EXPECT_EQ(file.status, FileStatus::failed) << c.name;
    EXPECT_EQ(file.errorMessage, std::string(c.reason)) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(destination()));
}

// A file whose announced size would (nearly) fill the disk is refused before a byte is written,
// counting what the uploads under way have yet to bring.
TEST_F(UploadTest, FileThatWouldFillTheDiskIs507AndWritesNothing) {
  struct statvfs space {};
  ASSERT_EQ(::statvfs(destination().c_str(), &space), 0);
  const auto available = static_cast<std::int64_t>(space.f_bavail * space.f_frsize);
  if (available < 4 * 1024 * kMiB) GTEST_SKIP() << "needs 4 GiB free where the test writes";
  const auto mostOfIt = available / 10 * 6;
  const auto session = prepare(
      {{"huge", "huge.bin"},
       {"first", "first.bin"},
       {"second", "second.bin"},
       {"small", "small.txt"}},
      {{"huge", std::int64_t{1} << 50}, {"first", mostOfIt}, {"second", mostOfIt}, {"small", 5}});

  const auto huge = post(uploadTarget(session, "huge"), "x");
  EXPECT_EQ(huge.status, 507u);
  EXPECT_EQ(huge.body, R"({"message":"Not enough free space"})");
  EXPECT_EQ(fileOf("huge").status, FileStatus::failed);
  EXPECT_EQ(fileOf("huge").errorMessage, "Not enough free space");

  // The first fits; while it is under way, the second no longer does.
  test::HttpsConnection first(port());
  first.sendRaw("POST " + uploadTarget(session, "first") +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(mostOfIt) +
                "\r\n\r\nsome");
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("first").status == FileStatus::sending;
  }));
  const auto second = post(uploadTarget(session, "second"), "x");
  EXPECT_EQ(second.status, 507u);
  EXPECT_EQ(fileOf("second").errorMessage, "Not enough free space");
  first.drop();
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("first").status == FileStatus::failed;
  }));

  EXPECT_EQ(post(uploadTarget(session, "small"), "small").status, 200u);
  EXPECT_EQ(readFile(destination() + "/small.txt"), "small");
  EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 1);
}

// Mounts made by a test must be seen by the server's threads, which exist before the test body
// runs: the whole process moves into a mount namespace of its own before any thread is made.
const bool kOwnMounts = [] {
  std::string why;
  return test::PrivateMount::ownNamespace(why);
}();

std::string nameThrough(const std::string& first, std::uint64_t folders, const std::string& file) {
  std::string name = first;
  for (std::uint64_t i = 1; i < folders; ++i) name += "/d";
  return name + "/" + file;
}

// A file that with its folders would leave fewer inodes free than the reserve is refused as a
// file that would fill the disk is, before anything of it is made, counting the inodes an
// upload under way will still take.
TEST_F(UploadTest, FileThatWouldTakeTheLastInodesIs507AndMakesNothing) {
  std::string why;
  const auto mount = test::PrivateMount::smallFileSystem(destination(), 100, why);
  if (!kOwnMounts || !mount) GTEST_SKIP() << why;
  const auto freeInodes = [&] {
    struct statvfs space {};
    EXPECT_EQ(::statvfs(destination().c_str(), &space), 0);
    return static_cast<std::uint64_t>(space.f_favail);
  };
  constexpr std::uint64_t kReserve = 10;  // 10 % of 100
  constexpr std::uint64_t kHeld = 10;     // what the upload held open will take: 9 folders, a file
  const auto filling = prepare({{"fill", nameThrough("a", 64, "f")}}, {{"fill", 0}});
  ASSERT_EQ(post(uploadTarget(filling, "fill"), "").status, 200u);
  ASSERT_TRUE(eventually([](const auto& s) { return !s->session; }));
  const auto left = freeInodes();
  ASSERT_GE(left, kReserve + kHeld + 12);
  // Exactly what fits alone, and then with the upload held open.
  const auto fitsAlone = left - kReserve;
  const auto session = prepare(
      {{"held", nameThrough("held", kHeld - 1, "x.txt")},
       {"tooMany", nameThrough("b", fitsAlone - kHeld, "f")},
       {"fitsBeside", nameThrough("b", fitsAlone - kHeld - 1, "f")},
       {"last", nameThrough("c", kHeld, "f")},
       {"fitsLast", nameThrough("c", kHeld - 1, "f")},
       {"flat", "flat.txt"}},
      {{"held", 1000}, {"tooMany", 0}, {"fitsBeside", 0}, {"last", 0}, {"fitsLast", 0},
       {"flat", 0}});
  test::HttpsConnection held(port());
  held.sendRaw("POST " + uploadTarget(session, "held") +
               " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nsome");
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("held").status == FileStatus::sending;
  }));

  struct Case {
    const char* fileId;
    unsigned status;
  };
  for (const auto& c : {Case{"tooMany", 507}, Case{"fitsBeside", 200}}) {
    const auto before = freeInodes();
    const auto answer = post(uploadTarget(session, c.fileId), "");
    EXPECT_EQ(answer.status, c.status) << c.fileId;
    if (c.status == 507) {
      EXPECT_EQ(answer.body, R"({"message":"Not enough free space"})") << c.fileId;
      EXPECT_EQ(fileOf(c.fileId).errorMessage, "Not enough free space") << c.fileId;
      EXPECT_EQ(freeInodes(), before) << c.fileId;
    }
  }
  held.drop();
  ASSERT_TRUE(eventually([](const auto& s) {
    return s->session->files.receiving("held").status == FileStatus::failed;
  }));
  EXPECT_EQ(freeInodes(), kReserve + kHeld);
  for (const auto& c : {Case{"last", 507}, Case{"fitsLast", 200}, Case{"flat", 507}})
    EXPECT_EQ(post(uploadTarget(session, c.fileId), "").status, c.status) << c.fileId;
  EXPECT_EQ(freeInodes(), kReserve);
  EXPECT_FALSE(fs::exists(destination() + "/held"));
}

TEST_F(UploadTest, EmptyBodySavesAnEmptyFile) {
  auto session = prepare({{"f1", "empty.txt"}, {"f2", "other.txt"}}, {{"f1", 0}});
  EXPECT_EQ(post(uploadTarget(session, "f1"), "").status, 200u);
  EXPECT_TRUE(fs::exists(destination() + "/empty.txt"));
  EXPECT_EQ(fs::file_size(destination() + "/empty.txt"), 0u);
  EXPECT_EQ(fileOf("f1").status, FileStatus::finished);
}

TEST_F(UploadTest, LastUploadEndsAndClosesTheSession) {
  // f2 fails on its name and is sent first, so f1 is the last open file and its upload closes the
  // session, although not all files were saved.
  auto session = prepare({{"f1", "a.txt"}, {"f2", "../bad.txt"}});
  EXPECT_EQ(post(uploadTarget(session, "f2"), "x").status, 500u);
  auto last = post(uploadTarget(session, "f1"), "x");
  EXPECT_EQ(last.status, 200u);
  EXPECT_EQ(last.body, "{}");
  EXPECT_FALSE(state()->session.has_value());
  auto log = receiveLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Received message: null");
  EXPECT_EQ(log.back(), "Received all files.");
  // The next transfer can begin at once.
  prepare({{"f1", "next.txt"}});
}

TEST_F(UploadTest, SingleTextFileLogsItsPreviewAsMessage) {
  auto answer = post("/api/skiffline/v2/prepare-upload",
                     R"({"info":{"alias":"S"},"files":{"m":{"id":"m","fileName":"m.txt","size":5,)"
                     R"("fileType":"text/plain","preview":"hello"}}})");
  noteTokens(answer.body);
  Prepared session{.sessionId = std::string(state()->session->sessionId),
                   .tokens = {{"m", *state()->session->files.receiving("m").token}}};
  EXPECT_EQ(post(uploadTarget(session, "m"), "hello").status, 200u);
  EXPECT_TRUE(_receiveLog->contains("Received message: hello"));
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(UploadTest, FilesOfOneSessionUploadedAtOnceAllLand) {
  constexpr int kFiles = 4;
  std::vector<std::pair<std::string, std::string>> names;
  Sizes sizes;
  for (int i = 0; i < kFiles; ++i) {
    names.emplace_back("f" + std::to_string(i), "same.bin");
    sizes["f" + std::to_string(i)] = kMiB;
  }
  auto session = prepare(names, sizes);
  std::vector<std::future<test::HttpResult>> uploads;
  for (int i = 0; i < kFiles; ++i) {
    uploads.push_back(std::async(std::launch::async, [&, i] {
      return test::httpsRequest(port(), "POST", uploadTarget(session, "f" + std::to_string(i)),
                                randomBytes(kMiB, static_cast<unsigned>(i)));
    }));
  }
  for (auto& upload : uploads) EXPECT_EQ(upload.get().status, 200u);

  // Same desired name, so each got a path of its own; every body is whole in one of them.
  std::multiset<std::string> saved;
  for (const auto& entry : fs::directory_iterator(destination()))
    saved.insert(readFile(entry.path().string()));
  std::multiset<std::string> sent;
  for (int i = 0; i < kFiles; ++i) sent.insert(randomBytes(kMiB, static_cast<unsigned>(i)));
  EXPECT_EQ(saved, sent);
  EXPECT_TRUE(fs::exists(destination() + "/same-4.bin"));
  EXPECT_FALSE(state()->session.has_value());
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace
}  // namespace skiffline::testing
