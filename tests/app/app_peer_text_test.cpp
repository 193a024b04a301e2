// The whole app and a peer's outsized, marked-up alias: cut to 256 characters where it comes
// in, so the device list, the transfers panel and the desktop notification each get those
// (the notification with its markup written as entities, for servers that read markup).

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// One test in which curl plays a peer that registers, then offers and uploads a file, both times
// under an alias of a megabyte or more that opens with tags. The fixture's post() carries those
// bodies, the probe's dump shows what reached the list and the panel, and a notification bus in
// the app's namespace records what was announced. The expected texts are built from these
// constants, so a change to kMarkup needs the same change in its entity form.
constexpr std::size_t kCut = 256;
constexpr const char* kMarkup = "<b>Peer & co</b>";
constexpr const char* kMarkupAsEntities = "&lt;b&gt;Peer &amp; co&lt;/b&gt;";

class AppPeerText : public App {
 protected:
  // POSTs the JSON `body` (through a file: it may be megabytes) from the peer to the app.
  CommandResult post(const std::string& path, const json::object& body) {
    // Each call overwrites the same body.json, so posts must follow one another. The unnamed
    // stream below closes at its semicolon, so the body is written out before curl opens the file.
    const auto file = _sources.path() / "body.json";
    std::ofstream(file, std::ios::binary) << json::serialize(body);
    return curlFrom(_network.b(), "-X POST -H 'content-type: application/json' --data-binary @" +
                                      shellQuote(file.string()) + " " +
                                      shellQuote(serverUrl(_network.addressA(), path)));
  }

  NetnsPair _network;
  TemporaryFolder _home;
  TemporaryFolder _sources;
};

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(AppPeerText, AnOutsizedAliasIsCutWhereItComesInAndItsMarkupEscapedInTheNotification) {
  fs::create_directory(_home.path() / "Downloads");
  NotificationBus bus(_network.a(), _home.path());
  AppUnderTest app(_network.a(), _home.path(), std::nullopt, bus.launcher());
  const auto& ip = _network.addressA();
  waitForServer(_network.b(), ip);

  const std::string registered = kMarkup + std::string(1024 * 1024, 'r');
  ASSERT_EQ(
      statusOf(post("/api/skiffline/v2/register", {{"alias", registered}, {"fingerprint", "BIG"}})),
      200u);
  app.waitForScreen(
      [&](const json::object& dump) {
        return entries(dump).size() == 1 &&
               text(entries(dump)[0].as_object(), "alias") == registered.substr(0, kCut);
      },
      "the registered device listed with 256 characters of its alias");

  const std::string sender = kMarkup + std::string(4 * 1024 * 1024, 's');
  const json::object offer{
      {"info", {{"alias", sender}, {"fingerprint", "SENDER"}}},
      {"files",
       {{"f1", {{"id", "f1"}, {"fileName", "a.txt"}, {"size", 5}, {"fileType", "text/plain"}}}}}};
  const auto prepared = post("/api/skiffline/v2/prepare-upload", offer);
  ASSERT_EQ(statusOf(prepared), 200u) << prepared.output;
  const auto answer = bodyOf(prepared).as_object();
  const auto uploaded = curlFrom(
      _network.b(),
      "--data-binary hello " +
          shellQuote(serverUrl(
              ip, "/api/skiffline/v2/upload?sessionId=" +
                      std::string(answer.at("sessionId").as_string()) +
                      "&fileId=f1&token=" + std::string(answer.at("files").at("f1").as_string()))));
  ASSERT_EQ(statusOf(uploaded), 200u) << uploaded.output;

  const auto shownSender = sender.substr(0, kCut);
  app.waitForScreen(
      [&](const json::object& dump) {
        const auto& rows = dump.at("transfers").as_object().at("entries").as_array();
        return rows.size() == 1 && text(rows[0].as_object(), "alias") == shownSender;
      },
      "the transfer listed with 256 characters of the sender's alias");
  const auto notice = std::string(kMarkupAsEntities) +
                      std::string(kCut - std::string(kMarkup).size(), 's') + " sent 1 file\n";
  EXPECT_TRUE(eventually([&] { return bus.heard() == notice; }, 10s))
      << bus.heard().substr(0, 1000) << "\n"
      << app.output().substr(0, 4000);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace
}  // namespace skiffline::test
