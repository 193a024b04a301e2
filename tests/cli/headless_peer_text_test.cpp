// `skiffline --headless`, the real program in a network namespace, and what a peer in a second
// one can make it write to its log: every alias, model, file id, session id, message and
// request target comes out escaped (controls, C1, bidirectional controls, invalid UTF-8) and
// cut; a wrong session id is not logged beside the right one; a megabyte of alias is neither
// logged nor kept, and a flood of register calls is logged once.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

// Window title, clear screen, a one-byte CSI (U+009B) and a right-to-left override, as JSON
// and as a query value; and as the log must show them.
constexpr const char* kHostileJson = R"(\u001b]0;owned\u0007\u001b[2J\u009b31m\u202etxt.exe)";
constexpr const char* kHostileQuery = "%1B%5D0%3Bowned%07%1B%5B2J%C2%9B31m%E2%80%AEtxt.exe";
constexpr const char* kShown = R"(\x1B]0;owned\x07\x1B[2J\u009B31m\u202Etxt.exe)";

// What a terminal showing the log would act on, as it came.
bool carriesRawControls(const std::string& output) {
  for (const std::string raw : {"\x1B", "\x07", "\xC2\x9B", "\xE2\x80\xAE"}) {
    if (output.find(raw) != std::string::npos) return true;
  }
  return false;
}

// Where an alias is cut on its way in.
constexpr std::size_t kMaxShownAlias = 256;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HeadlessPeerText : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    _network = std::make_unique<NetnsPair>();
    fs::create_directory(_home.path() / "Downloads");
    _app = std::make_unique<ProgramInNetns>(_network->a(), SKIFFLINE_ENTRY_POINT,
                                            std::vector<std::string>{"--headless"}, _home.path());
    waitForServer(peer(), appIp());
  }

  const Netns& peer() const { return _network->b(); }
  const std::string& appIp() const { return _network->addressA(); }
  std::string output() const { return _app->output(); }
  bool logs(const std::string& line) const {
    return eventually([&] { return output().find(line) != std::string::npos; },
                      std::chrono::seconds(10));
  }

  // POSTs `body` (a file's contents, so it may be megabytes) to `path` of the app.
  CommandResult postJson(const std::string& path, const std::string& body) {
    const auto file = _home.path() / "body.json";
    std::ofstream(file, std::ios::binary) << body;
    return curlFrom(peer(), "-g -X POST -H 'content-type: application/json' --data-binary @" +
                                shellQuote(file.string()) + " " +
                                shellQuote(serverUrl(appIp(), path)));
  }

  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _home;
  std::unique_ptr<ProgramInNetns> _app;
};

struct HostileText {
  const char* name;
  // Makes the app log the hostile text.
  std::function<void()> send;
  std::string logged;
};

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(HeadlessPeerText, EveryPeerTextReachesTheLogEscaped) {
  const std::string preview = std::string(R"({"info":{"alias":"peer","fingerprint":"P"},)") +
                              R"("files":{"f1":{"id":"f1","fileName":"note.txt","size":5,)" +
                              R"("fileType":"text/plain","preview":")" + kHostileJson + "\"}}}";
  const auto prepared = postJson("/api/skiffline/v2/prepare-upload", preview);
  ASSERT_EQ(statusOf(prepared), 200u) << prepared.output;
  const auto answer = bodyOf(prepared).as_object();
  const std::string sessionId(answer.at("sessionId").as_string());
  const std::string query = "?sessionId=" + sessionId + "&fileId=f1&token=" +
                            std::string(answer.at("files").at("f1").as_string());

  const auto upload = [this](const std::string& withQuery) {
    return curlFrom(peer(),
                    "-g -X POST --data-binary hello " +
                        shellQuote(serverUrl(appIp(), "/api/skiffline/v2/upload" + withQuery)));
  };
  const std::vector<HostileText> cases = {
      {"RegisterAlias",
       [this] {
         postJson("/api/skiffline/v2/register",
                  std::string(R"({"alias":")") + kHostileJson + R"(","fingerprint":"R"})");
       },
       std::string(R"([DISCOVER/TCP] Received "/register" HTTP request: )") + kShown + " (" +
           _network->addressB() + ")"},
      {"AnnouncedAliasAndModel",
       [this] {
         // Answered by a register call to port 1024, where nothing listens, which fails, then
         // by UDP: both lines name it. (A well-known port would get no answer at all.)
         const std::string datagram = std::string(R"({"alias":")") + kHostileJson +
                                      R"(","deviceModel":")" + kHostileJson +
                                      R"(","fingerprint":"D","port":1024,"announcement":true})";
         runIn(peer(),
               "bash -c " + shellQuote("printf %s " + shellQuote(datagram) + " > /dev/udp/" +
                                       appIp() + "/" + std::to_string(kAppPort)));
       },
       std::string("[RESPONSE/UDP] Announcement of ") + kShown + " (" + _network->addressB() +
           ", model: " + kShown + ") with UDP because TCP failed"},
      {"MissingParametersFileId",
       [&] { upload("?sessionId=x&fileId=" + std::string(kHostileQuery)); },
       std::string("Missing parameters: fileId=") + kShown + ", token=null, sessionId=x"},
      {"WrongSessionId",
       [&] { upload("?sessionId=" + std::string(kHostileQuery) + "&fileId=f1&token=t"); },
       std::string("Wrong session id: ") + kShown + "\n"},
      {"RefusedRequestTarget",
       [this] {
         // Raw bytes in the target (curl would encode them), which the layer refuses for the
         // broken escape before them.
         runIn(peer(),
               "printf 'GET /%%zz\\302\\2332J\\342\\200\\256 HTTP/1.1\\r\\nHost: "
               "x\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 openssl s_client "
               "-quiet -connect " +
                   appIp() + ":" + std::to_string(kAppPort) + " 2>/dev/null");
       },
       R"(Invalid request target: /%zz\u009B2J\u202E)"},
      {"MessageOfATextSession", [&] { upload(query); }, std::string("Received message: ") + kShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_TRUE(logs(c.logged)) << "no line with: " << c.logged << "\n" << output();
  }
  EXPECT_FALSE(carriesRawControls(output())) << output();
  for (const auto& line : linesOf(output())) {
    if (line.find("Wrong session id") != std::string::npos) {
      EXPECT_EQ(line.find(sessionId), std::string::npos) << line;
    }
  }
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// A megabyte of alias, twenty times at once from one address: every call is answered, and the
// device it describes is logged (and published) with 256 characters of it, not twenty times.
TEST_F(HeadlessPeerText, AMegabyteAliasIsCutAndAFloodOfRegisterCallsIsLoggedOnce) {
  constexpr int kCalls = 20;
  const auto body = _home.path() / "register.json";
  std::ofstream(body) << R"({"alias":")" << std::string(1024 * 1024, 'x')
                      << R"(","fingerprint":"BIG"})";
  std::string urls;
  for (int call = 0; call < kCalls; ++call)
    urls += " -o /dev/null " + shellQuote(serverUrl(appIp(), "/api/skiffline/v2/register"));
  const auto answers =
      runIn(peer(), "curl -sk --no-progress-meter -Z --parallel-max " + std::to_string(kCalls) +
                        " --max-time 60 -w '%{http_code}\\n' "
                        "-H 'content-type: application/json' --data-binary @" +
                        shellQuote(body.string()) + urls);
  const auto codes = linesOf(answers.output);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "200"), kCalls) << answers.output;

  const auto line = std::string(R"([DISCOVER/TCP] Received "/register" HTTP request: )") +
                    std::string(kMaxShownAlias, 'x') + " (" + _network->addressB() + ")\n";
  ASSERT_TRUE(logs(line)) << output().substr(0, 4000);
  std::size_t registerLines = 0;
  std::size_t longest = 0;
  for (const auto& text : linesOf(output())) {
    longest = std::max(longest, text.size());
    if (text.find("[DISCOVER/TCP]") != std::string::npos) ++registerLines;
  }
  // Once per 2 s at most: a handful at the very most, however slow the machine.
  EXPECT_LT(registerLines, static_cast<std::size_t>(kCalls)) << output().substr(0, 4000);
  EXPECT_LT(longest, 2 * kMaxShownAlias);
}

}  // namespace
}  // namespace skiffline::test
