// Sharing with browsers from the window, against curl standing in for a browser on another
// device: the share card with its link and QR code, a waiting browser accepted and declined on
// the card, the downloads among the transfers, "Stop Sharing", and files dropped on the header.

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
constexpr const char* kPrepare = "/api/skiffline/v2/prepare-download";

bool ok(const json::value& answer) {
  return answer.as_object().at("ok").as_bool();
}

const json::object& shareOf(const json::object& dump) {
  return dump.at("share").as_object();
}

// A text of the share card's dump, which holds its texts as they are.
std::string field(const json::object& object, std::string_view key) {
  return std::string(object.at(key).as_string());
}

const json::array& waitingOf(const json::object& dump) {
  return shareOf(dump).at("waiting").as_array();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that differ along the file, so that a piece out of place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return bytes;
}

class SharingApp : public App {
 protected:
  void SetUp() override {
    App::SetUp();
    if (IsSkipped()) return;
    _network = std::make_unique<NetnsPair>();
    writeFile(_files.path() / "notes.txt", "Shared from the window\n");
    writeFile(_files.path() / "photo.bin", patterned(700 * 1024));
    _app = std::make_unique<AppUnderTest>(_network->b(), _home.path());
    waitForServer(_network->a(), _network->addressB());
  }

  // POST prepare-download as the page does, from the other device; the status on the last line.
  CommandResult askToDownload() {
    return curlFrom(_network->a(), "-X POST -A " + shellQuote(kFirefox) + " " +
                                       serverUrl(_network->addressB(), kPrepare));
  }

  // Asks in the background and waits until the card shows the browser waiting.
  std::future<CommandResult> browserWaiting() {
    auto asked = std::async(std::launch::async, [this] { return askToDownload(); });
    _app->waitForScreen([](const json::object& dump) { return waitingOf(dump).size() == 1; },
                        "a browser waiting on the card");
    return asked;
  }

  json::object cardShown() {
    return shareOf(_app->waitForScreen(
        [](const json::object& dump) { return shareOf(dump).at("visible").as_bool(); },
        "the share card"));
  }

  void cardGone() {
    _app->waitForScreen(
        [](const json::object& dump) { return !shareOf(dump).at("visible").as_bool(); },
        "no share card");
  }

  TemporaryFolder _home;
  TemporaryFolder _files;
  TemporaryFolder _downloads;
  std::unique_ptr<NetnsPair> _network;
  std::unique_ptr<AppUnderTest> _app;
};

TEST_F(SharingApp, TheCardSharesAcceptsDeclinesAndStops) {
  EXPECT_EQ(field(_app->dump().at("share").as_object(), "button"), "Share Files");
  EXPECT_EQ(statusOf(askToDownload()), 403u) << "nothing shared yet";

  const auto notes = (_files.path() / "notes.txt").string();
  const auto photo = (_files.path() / "photo.bin").string();
  ASSERT_TRUE(ok(_app->command("share " + notes + " " + photo)));
  const auto card = cardShown();
  EXPECT_EQ(field(card, "title"), "Sharing 2 files with browsers on this network");
  const auto link = "https://" + _network->addressB() + ":53317/";
  EXPECT_EQ(json::serialize(card.at("links")), "[\"" + link + "\"]");
  const auto& qr = card.at("qr").as_object();
  EXPECT_EQ(field(qr, "text"), link);
  EXPECT_GE(qr.at("modules").to_number<int>(), 21) << "the smallest code has 21";
  EXPECT_GE(qr.at("moduleSize").to_number<int>(), 3) << "modules big enough for a camera";
  EXPECT_EQ(field(card, "stop"), "Stop Sharing");

  // Accepted: the browser gets the list, downloads both files whole, and each shows as sent.
  auto accepted = browserWaiting();
  const auto waiting = waitingOf(_app->dump());
  EXPECT_EQ(field(waiting[0].as_object(), "address"), _network->addressA() + " wants to download");
  EXPECT_EQ(field(waiting[0].as_object(), "info"), "Firefox (Linux)");
  EXPECT_TRUE(ok(_app->command("screenshot " + artefactPath("share-card.png").string())));
  // At the narrowest the window gets, what follows is clicked there.
  ASSERT_TRUE(ok(_app->command("resize 360 600")));
  EXPECT_TRUE(ok(_app->command("screenshot " + artefactPath("share-card-narrow.png").string())));
  ASSERT_TRUE(ok(_app->command("click-browser-accept 0")));
  const auto answer = accepted.get();
  ASSERT_EQ(statusOf(answer), 200u) << answer.output;
  const auto offer = bodyOf(answer).as_object();
  const std::string session(offer.at("sessionId").as_string());
  for (const auto& [fileId, file] : offer.at("files").as_object()) {
    const std::string name(file.as_object().at("fileName").as_string());
    const auto saved = _downloads.path() / name;
    const auto got = curlFrom(_network->a(), "-o " + saved.string() + " " +
                                                 shellQuote(serverUrl(
                                                     _network->addressB(),
                                                     "/api/skiffline/v2/download?sessionId=" +
                                                         session + "&fileId=" + std::string(fileId))));
    EXPECT_EQ(statusOf(got), 200u) << name;
    EXPECT_EQ(readFile(saved), readFile(_files.path() / name)) << name;
  }
  const auto listed = shareOf(_app->dump()).at("accepted").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(std::string(listed[0].as_string()).find(_network->addressA()), std::string::npos);
  const auto sent = _app->waitForScreen(
      [](const json::object& dump) {
        const auto& list = dump.at("transfers").as_object().at("entries").as_array();
        return list.size() == 2 && text(list[0].as_object(), "state") == "Done" &&
               text(list[1].as_object(), "state") == "Done";
      },
      "both downloads done among the transfers");
  EXPECT_TRUE(ok(_app->command("screenshot " + artefactPath("share-downloads-done.png").string())));
  for (const auto& entry : sent.at("transfers").as_object().at("entries").as_array()) {
    EXPECT_EQ(text(entry.as_object(), "direction"), "To");
    EXPECT_EQ(text(entry.as_object(), "address"), _network->addressA());
    EXPECT_EQ(text(entry.as_object(), "alias"), "Firefox (Linux)");
    // A finished download shows every byte it sent: "21 B of 21 B".
    const auto totals = text(entry.as_object(), "totals");
    const auto of = totals.find(" of ");
    ASSERT_NE(of, std::string::npos) << totals;
    EXPECT_EQ(totals.substr(0, of), totals.substr(of + 4)) << totals;
  }

  // Declined: a new request from that address replaces its session and is refused.
  auto declined = browserWaiting();
  ASSERT_TRUE(ok(_app->command("click-browser-decline 0")));
  const auto refusal = declined.get();
  EXPECT_EQ(statusOf(refusal), 403u);
  EXPECT_NE(refusal.output.find("File transfer rejected."), std::string::npos) << refusal.output;
  _app->waitForScreen([](const json::object& dump) { return waitingOf(dump).empty(); },
                      "no browser waiting");

  // Stopped while a browser waits: it is declined, the card goes, the routes refuse again.
  auto cut = browserWaiting();
  ASSERT_TRUE(ok(_app->command("click-stop-sharing")));
  cardGone();
  EXPECT_EQ(statusOf(cut.get()), 403u);
  EXPECT_EQ(statusOf(askToDownload()), 403u);
  EXPECT_EQ(statusOf(curlFrom(_network->a(),
                              shellQuote(serverUrl(_network->addressB(),
                                                   "/api/skiffline/v2/download?sessionId=" +
                                                       session + "&fileId=x")))),
            403u);
}

TEST_F(SharingApp, FilesDroppedOnTheHeaderAreSharedAndAMissingOneIsSaid) {
  ASSERT_TRUE(ok(_app->command("drop-header " + _files.path().string())));
  EXPECT_EQ(field(cardShown(), "title"), "Sharing 2 files with browsers on this network")
      << "a folder's files";
  ASSERT_TRUE(ok(_app->command("click-stop-sharing")));
  cardGone();

  const auto missing = (_files.path() / "gone.txt").string();
  ASSERT_TRUE(ok(_app->command("share " + missing)));
  const auto dump = _app->waitForScreen(
      [](const json::object& now) { return !field(shareOf(now), "error").empty(); },
      "the reason nothing is shared");
  EXPECT_NE(field(shareOf(dump), "error").find("gone.txt"), std::string::npos)
      << field(shareOf(dump), "error");
  EXPECT_FALSE(shareOf(dump).at("visible").as_bool());
}

}  // namespace
}  // namespace skiffline::test
