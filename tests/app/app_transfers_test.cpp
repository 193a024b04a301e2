// The transfers panel of the whole app: what it shows while files arrive and after, "Cancel"
// and "Open Folder", and the desktop notification at the end. The sender is curl in a
// second namespace, speaking the protocol as any peer would.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the app in one network namespace and plays the sender from the other with curl, then
// compares what the screen reports with what reached the disk. A test writes its source files,
// waits for the server, prepares a session to get the upload tokens, and builds its upload URLs
// from that session. The app's state comes back as JSON dumps, which the small accessors below
// pick apart. Where the app acts in its own time, a test waits for a condition instead of looking
// once.
struct Offered {
  std::string id;
  // Sent to the app as it stands, so it may hold folders: "photos/b.bin" is offered while the
  // bytes come from a plain b.bin.
  std::string name;
  std::string source;  // the file curl sends
};

// A prepared session as the sender sees it.
struct SenderSession {
  std::string sessionId;
  // File id to upload token. A file the app refused has no entry here.
  std::map<std::string, std::string> tokens;
};

// The byte at i is (i * 131 + 7) % 251: 7, 138, 18 and so on. As 251 is prime, the pattern repeats
// only after 251 bytes, so a lost or swapped piece shows up when the files are compared.
void writeBytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 7) % 251));
}

// Sizes are read from the disk, so the source files must be written first. A refused session is
// reported with EXPECT, as ASSERT cannot be used in a function that returns a value; the caller
// then goes on with whatever came back.
SenderSession prepareFrom(const Netns& peer, const std::string& ip,
                          const std::vector<Offered>& files) {
  std::vector<OfferedFile> offered;
  for (const auto& file : files)
    offered.push_back({file.id, file.name, static_cast<std::int64_t>(fs::file_size(file.source))});
  const auto prepared = prepareFiles(peer, ip, offered);
  EXPECT_EQ(prepared.status, 200u);
  return {prepared.sessionId, prepared.tokens};
}

// Throws std::out_of_range when the file got no token, which ends the test there. The result holds
// "&", so it must be quoted before it reaches a shell.
std::string uploadUrl(const std::string& ip, const SenderSession& session,
                      const std::string& fileId) {
  return serverUrl(ip, "/api/skiffline/v2/upload?sessionId=" + session.sessionId +
                           "&fileId=" + fileId + "&token=" + session.tokens.at(fileId));
}

// Sends the file as the raw request body; --data-binary keeps line breaks that plain -d would
// drop. The empty "Expect:" header stops curl from asking for a 100-continue before a large body.
// `extra` goes in unquoted so that it can carry several options.
CommandResult uploadFrom(const Netns& peer, const std::string& url, const std::string& source,
                         const std::string& extra = {}) {
  return curlFrom(peer, "-H 'Expect:' --data-binary @" + shellQuote(source) + " " + extra + " " +
                            shellQuote(url));
}

// Returns a reference into `dump`, so the caller has to keep the dump in a variable for as long as
// it uses the entries. A missing key throws instead of reading as an empty list.
const json::array& transferEntries(const json::object& dump) {
  return dump.at("transfers").as_object().at("entries").as_array();
}

std::string field(const json::value& entry, std::string_view name) {
  return text(entry.as_object(), name);
}

// Also a reference into the dump. It holds the rows the screen has made, which for a long list are
// fewer than the session's files.
const json::array& filesOf(const json::value& entry) {
  return entry.as_object().at("files").as_array();
}

bool visible(const json::value& entry, std::string_view name) {
  return entry.as_object().at(name).as_object().at("visible").as_bool();
}

// The app is a local of each test body, so it is gone before these members are destroyed and their
// folders removed.
class AppTransfers : public App {
 protected:
  void SetUp() override {
    App::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    // Made up front so that a test can list the folder even when nothing was saved; is_empty and
    // directory_iterator throw on a missing path.
    fs::create_directory(home.path() / "Downloads");
  }
  fs::path downloads() const { return home.path() / "Downloads"; }
  std::string source(const std::string& name, std::size_t size) {
    const auto path = sources.path() / name;
    writeBytes(path, size);
    return path.string();
  }

  NetnsPair network;
  TemporaryFolder home;
  TemporaryFolder sources;
};

// Two files arrive, one breaks off; the panel shows each file's outcome, and "Open Folder"
// opens the sub-folder the sender named.
TEST_F(AppTransfers, ShowEveryFileOfASessionAndHowItEnded) {
  AppUnderTest app(network.a(), home.path());
  const auto& ip = network.addressA();
  waitForServer(network.b(), ip);
  // One file for each outcome. c.bin is sized for the cut below: two seconds at 100k bring about
  // 200,000 of its 2,000,000 bytes.
  const std::vector<Offered> files = {{"f1", "a.txt", source("a.txt", 5)},
                                      {"f2", "photos/b.bin", source("b.bin", 200'000)},
                                      {"f3", "c.bin", source("c.bin", 2'000'000)},
                                      {"f4", "proj/.git/config", source("config", 30)}};
  const auto session = prepareFrom(network.b(), ip, files);
  EXPECT_FALSE(session.tokens.contains("f4")) << "a version-control folder's file got a token";
  EXPECT_EQ(statusOf(uploadFrom(network.b(), uploadUrl(ip, session, "f1"), files[0].source)), 200u);
  EXPECT_EQ(statusOf(uploadFrom(network.b(), uploadUrl(ip, session, "f2"), files[1].source)), 200u);
  // The sender gives up half-way: its connection is cut.
  uploadFrom(network.b(), uploadUrl(ip, session, "f3"), files[2].source,
             "--limit-rate 100k --max-time 2");

  const auto dump = app.waitForScreen(
      [](const json::object& screen) {
        // The size is checked first, as list[0] must not be touched while the list is still empty.
        const auto& list = transferEntries(screen);
        return list.size() == 1 && field(list[0], "state") == "Done with errors";
      },
      "the session ended with errors");
  const auto& entry = transferEntries(dump).at(0);
  EXPECT_EQ(field(entry, "direction"), "From");
  EXPECT_EQ(field(entry, "alias"), "peer");
  EXPECT_EQ(field(entry, "address"), network.addressB());
  EXPECT_FALSE(visible(entry, "cancel"));
  // The refused file is listed as well: three tokens, four rows. This is an ASSERT because the
  // loop below indexes the rows without checking.
  ASSERT_EQ(filesOf(entry).size(), 4u);
  // In the order the files were offered.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.txt", "Done"},
      {"photos/b.bin", "Done"},
      {"c.bin", "Failed"},
      {"proj/.git/config", "Skipped"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& file = filesOf(entry)[i];
    EXPECT_EQ(field(file, "name"), expected[i].first);
    EXPECT_EQ(field(file, "state"), expected[i].second) << expected[i].first;
    // The name comes from the sender, so it must be shown as typed and not read as markup.
    EXPECT_TRUE(file.as_object().at("name").as_object().at("plainText").as_bool());
  }
  // Decimal units: 200,000 bytes / 1000 = 200.0 kB.
  EXPECT_EQ(field(filesOf(entry)[1], "size"), "200.0 kB");
  EXPECT_TRUE(visible(filesOf(entry)[2], "error")) << "a failed file says why";
  EXPECT_FALSE(field(filesOf(entry)[2], "error").empty());
  EXPECT_TRUE(visible(filesOf(entry)[3], "error")) << "a skipped file says why";
  EXPECT_NE(field(filesOf(entry)[3], "error").find("version-control folder"), std::string::npos);
  EXPECT_TRUE(visible(filesOf(entry)[1], "openFolder"));
  EXPECT_FALSE(visible(filesOf(entry)[2], "openFolder"));
  const auto screenshot = artefactPath("transfers-after.png");
  ASSERT_TRUE(app.command("screenshot " + screenshot.string()).as_object().at("ok").as_bool());

  // Row 0 is the session and 1 its second file, photos/b.bin, so the folder to open is
  // Downloads/photos and not Downloads itself.
  ASSERT_TRUE(app.command("click-open-folder 0 1").as_object().at("ok").as_bool());
  EXPECT_TRUE(eventually(
      [&] {
        return app.openedUrls().find("file://" + (downloads() / "photos").string()) !=
               std::string::npos;
      },
      5s))
      << app.openedUrls();
  EXPECT_EQ(readFile(downloads() / "a.txt"), readFile(files[0].source));
  EXPECT_EQ(readFile(downloads() / "photos" / "b.bin"), readFile(files[1].source));
  EXPECT_FALSE(fs::exists(downloads() / "c.bin")) << "a file that broke off is removed";
  // The listing does not go into sub-folders, so photos counts once whatever it holds. A "proj"
  // folder left by the skipped file would make it 3.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 2)
      << "a.txt and photos, nothing else: not the partial file of c.bin either";
  // No notification service answers in this namespace's world: one line says so.
  EXPECT_TRUE(eventually(
      [&] {
        return app.output().find("desktop notifications are not available") != std::string::npos;
      },
      5s))
      << app.output();
}

// "Cancel" on the screen ends the session as a sender's cancel would: the upload under way is
// cut, its partial file removed, and the next upload finds no session.
TEST_F(AppTransfers, CancelOnTheScreenCutsTheUploadAndClosesTheSession) {
  AppUnderTest app(network.a(), home.path());
  const auto& ip = network.addressA();
  waitForServer(network.b(), ip);
  // 20,000,000 bytes at curl's 400k a second take about 49 seconds, which leaves ample time to
  // click "Cancel" while the upload still runs.
  const std::vector<Offered> files = {{"f1", "big.bin", source("big.bin", 20'000'000)},
                                      {"f2", "next.txt", source("next.txt", 4)}};
  const auto session = prepareFrom(network.b(), ip, files);
  // Before two seconds of bytes there is no telling the speed: a dash, not "0 B/s".
  app.waitForScreen(
      [](const json::object& screen) {
        // Nothing has been uploaded yet; the session counts as "Receiving" from its preparation
        // on. This wait has to come before curl starts, or the dash could be gone already.
        const auto& list = transferEntries(screen);
        return list.size() == 1 && field(list[0], "state") == "Receiving" &&
               field(list[0], "totals").find("\u2014") != std::string::npos;
      },
      "the session with its speed not known yet");
  // Spawned in the background, since uploadFrom returns only with curl's result and the click has
  // to happen in between. The arguments go in as a list, so nothing is quoted for a shell.
  const auto sender =
      network.b().spawn({"curl", "-sk", "-o", "/dev/null", "-H", "Expect:", "--limit-rate", "400k",
                         "--data-binary", "@" + files[0].source, uploadUrl(ip, session, "f1")});
  const auto during = app.waitForScreen(
      [](const json::object& screen) {
        // Waits for progress and a speed together, so that the checks below read a single dump in
        // which both are there.
        const auto& list = transferEntries(screen);
        return list.size() == 1 && field(list[0], "state") == "Receiving" &&
               filesOf(list[0]).at(0).as_object().at("progress").to_number<double>() > 0.02 &&
               field(list[0], "totals").find("/s") != std::string::npos;
      },
      "the upload under way");
  const auto& entry = transferEntries(during).at(0);
  EXPECT_TRUE(visible(entry, "cancel"));
  EXPECT_EQ(field(filesOf(entry)[0], "state"), "Receiving");
  EXPECT_EQ(field(filesOf(entry)[1], "state"), "Waiting");
  const auto screenshot = artefactPath("transfers-during.png");
  ASSERT_TRUE(app.command("screenshot " + screenshot.string()).as_object().at("ok").as_bool());

  ASSERT_TRUE(app.command("click-cancel 0").as_object().at("ok").as_bool());
  const auto cancelled = app.waitForScreen(
      [](const json::object& screen) {
        // The state and the button are awaited together, so a dump taken between the two changes
        // is not accepted.
        const auto& list = transferEntries(screen);
        return list.size() == 1 && field(list[0], "state") == "Cancelled" &&
               !visible(list[0], "cancel");
      },
      "the cancelled session");
  // The total tells what came, as the cut file's bar does.
  const auto& ended = transferEntries(cancelled).at(0);
  EXPECT_GT(filesOf(ended).at(0).as_object().at("progress").to_number<double>(), 0);
  // A total starting with "0 B of" would mean that the bytes received before the cancel were
  // forgotten.
  EXPECT_FALSE(field(ended, "totals").starts_with("0 B of")) << field(ended, "totals");
  app.command("screenshot " + artefactPath("transfers-cancelled.png").string());
  // The limit of 20 seconds is far below the 49 the whole file needs. Without -f curl exits with 0
  // even on an HTTP error status, so the exit code speaks of the transfer and not of the reply.
  EXPECT_NE(network.b().wait(sender, 20s), 0) << "the sender's upload was cut off";
  // Polled, because the partial file may go a moment after the connection does.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(downloads()); }, 5s))
      << "a partial file was left";
  // The token for f2 was handed out before the cancel, so the refusal comes from the closed
  // session and not from a bad token.
  const auto next = uploadFrom(network.b(), uploadUrl(ip, session, "f2"), files[1].source);
  EXPECT_EQ(statusOf(next), 409u) << next.output;
  EXPECT_NE(next.output.find(R"({"message":"No session"})"), std::string::npos) << next.output;
}

// The file list is a model the screen pulls rows from: a session of 100,000 files shows at
// once, with only the rows in view made.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(AppTransfers, ASessionOf100000FilesDoesNotFreezeTheWindow) {
  AppUnderTest app(network.a(), home.path());
  const auto& ip = network.addressA();
  waitForServer(network.b(), ip);
  json::object offered;
  for (int i = 0; i < 100'000; ++i) {
    const auto id = "f" + std::to_string(i);
    offered[id] = json::object{{"id", id},
                               {"fileName", "file-" + std::to_string(i) + ".txt"},
                               {"size", 1},
                               {"fileType", "text"}};
  }
  const auto body = sources.path() / "prepare.json";
  std::ofstream(body) << json::serialize(json::object{
      {"info", json::object{{"alias", "many"}, {"fingerprint", "MANY"}}}, {"files", offered}});
  const auto prepared =
      curlFrom(network.b(), "-X POST --data-binary @" + shellQuote(body.string()) + " " +
                                serverUrl(ip, "/api/skiffline/v2/prepare-upload"));
  ASSERT_EQ(statusOf(prepared), 200u);
  const auto dump = app.waitForScreen(
      [](const json::object& screen) {
        const auto& list = transferEntries(screen);
        return list.size() == 1 && list[0].as_object().at("fileCount").to_number<int>() == 100'000;
      },
      "the session of 100,000 files");
  const auto& shown = filesOf(transferEntries(dump)[0]);
  EXPECT_GE(shown.size(), 1u);
  EXPECT_LE(shown.size(), 20u) << "only the rows in view (and a few beyond) are made";
  EXPECT_EQ(field(shown[0], "name"), "file-0.txt");
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// Sessions one after another: each new one comes in on top, and the cards of the ended ones
// keep their own files and outcome.
TEST_F(AppTransfers, EndedSessionsStayListedNewestFirst) {
  AppUnderTest app(network.a(), home.path());
  const auto& ip = network.addressA();
  waitForServer(network.b(), ip);
  const std::vector<std::string> names = {"first.txt", "second.txt", "third.txt"};
  // Each round waits for its session to be "Done" on top before the next one is prepared, so the
  // sessions never overlap and their order is certain.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::vector<Offered> files = {{"f1", names[i], source(names[i], 10 + i)}};
    const auto session = prepareFrom(network.b(), ip, files);
    ASSERT_EQ(statusOf(uploadFrom(network.b(), uploadUrl(ip, session, "f1"), files[0].source)),
              200u);
    app.waitForScreen(
        [&](const json::object& screen) {
          const auto& list = transferEntries(screen);
          return list.size() == i + 1 && field(list[0], "state") == "Done" &&
                 field(filesOf(list[0]).at(0), "name") == names[i];
        },
        "session " + std::to_string(i + 1) + " listed on top");
  }
  const auto dump = app.dump();
  const auto& list = transferEntries(dump);
  ASSERT_EQ(list.size(), names.size());
  for (std::size_t row = 0; row < list.size(); ++row) {
    EXPECT_EQ(field(list[row], "state"), "Done");
    // Newest first: row 0 is names[2], third.txt, and row 2 is names[0], first.txt.
    EXPECT_EQ(field(filesOf(list[row]).at(0), "name"), names[names.size() - 1 - row]);
  }
  app.command("resize 480 420");
  app.command("screenshot " + artefactPath("transfers-busy.png").string());
}

// The end of a session is told through the desktop's notification service on the session bus.
TEST_F(AppTransfers, EndOfASessionIsANotification) {
  // Comes before the app, which is started through this bus's launcher, and as the earlier local
  // it also outlives the app.
  NotificationBus bus(network.a(), home.path());
  AppUnderTest app(network.a(), home.path(), std::nullopt, bus.launcher());
  const auto& ip = network.addressA();
  waitForServer(network.b(), ip);

  const std::vector<Offered> files = {{"f1", "one.txt", source("one.txt", 3)},
                                      {"f2", "two.txt", source("two.txt", 3)}};
  const auto session = prepareFrom(network.b(), ip, files);
  for (const auto& file : files)
    EXPECT_EQ(statusOf(uploadFrom(network.b(), uploadUrl(ip, session, file.id), file.source)),
              200u);
  // Compared as a whole, so a notification per file or a repeated one fails the test too.
  EXPECT_TRUE(eventually([&] { return bus.heard() == "peer sent 2 files\n"; }, 10s))
      << bus.heard() << app.output();

  // One second at 100k brings about 100,000 of big.bin's 2,000,000 bytes, so g2 fails after g1 has
  // arrived.
  const std::vector<Offered> more = {{"g1", "three.txt", source("three.txt", 3)},
                                     {"g2", "big.bin", source("big.bin", 2'000'000)}};
  const auto second = prepareFrom(network.b(), ip, more);
  EXPECT_EQ(statusOf(uploadFrom(network.b(), uploadUrl(ip, second, "g1"), more[0].source)), 200u);
  // The sender gives up on the second file half-way.
  uploadFrom(network.b(), uploadUrl(ip, second, "g2"), more[1].source,
             "--limit-rate 100k --max-time 1");
  EXPECT_TRUE(eventually(
      [&] { return bus.heard().find("peer: 1 of 2 files failed\n") != std::string::npos; }, 10s))
      << bus.heard() << app.output();
  // Looked at last, once notifications have been through the bus; earlier, the absence of the line
  // would prove little.
  EXPECT_EQ(app.output().find("desktop notifications are not available"), std::string::npos);
}

}  // namespace
}  // namespace skiffline::test
