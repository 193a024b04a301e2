// Sharing files with browsers through the web-send routes: the page, the rules of the waits,
// and what a download may send when the shared files change under it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/shared_files.hpp"
#include "util/answer_channel.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"
#include "support/https_client.hpp"
#include "web_send/share_page.hpp"

namespace skiffline::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrepare = "/api/skiffline/v2/prepare-download";
constexpr const char* kRejected = R"({"message":"File transfer rejected."})";
constexpr const char* kLoopback = "127.0.0.1";

class WebShareTest : public ServerTest {
 protected:
  // Shares the files at `paths` (made by the test) as the window and the terminal do.
  void share(const std::vector<std::string>& paths, bool autoAccept) {
    auto files = sharedFilesOf(collectOfferedFiles(paths));
    core.runOnCore([&] { webSend().share().share(std::move(files), autoAccept); });
  }

  std::string makeFile(const std::string& name, const std::string& content) {
    const auto path = destination() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::future<test::HttpResult> prepareLater() {
    return std::async(std::launch::async, [this] { return request("POST", kPrepare); });
  }

  // The channel the browser's current session waits on; null when it waits on none.
  const AnswerChannel<bool>* waitingChannel() {
    return core.runOnCore([&]() -> const AnswerChannel<bool>* {
      const auto& offered = webSend().share().current();
      const auto* session = offered ? offered->sessions.find(kLoopback) : nullptr;
      return session ? session->responseHandler.get() : nullptr;
    });
  }

  bool waitsOnAnotherChannelThan(const AnswerChannel<bool>* before) {
    return eventually([&](const auto&) {
      const auto* now = waitingChannel();
      return now != nullptr && now != before;
    });
  }

  void decide(bool accept) {
    core.runOnCore([&] {
      webSend().share().current()->sessions.find(kLoopback)->responseHandler->write(accept);
    });
  }

  // The first file id the browser is offered.
  std::string firstFileId() {
    return core.runOnCore([&] { return webSend().share().current()->files.begin()->first; });
  }

  // What curl gets for a download of `fileId`: its exit status and the bytes it wrote.
  test::CommandResult curlDownload(const std::string& fileId) {
    const auto url = "https://127.0.0.1:" + std::to_string(port()) +
                     "/api/skiffline/v2/download?sessionId=127.0.0.1&fileId=" + fileId;
    return test::runCommand("curl -sk -o - " + test::shellQuote(url) + " 2>/dev/null; printf ' exit=%s' $?");
  }
};

TEST_F(WebShareTest, PageNamesThisDeviceAndAllowsOnlyItsOwnScriptAndStyle) {
  share({makeFile("a.txt", "a")}, true);
  const auto page = request("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<h1 id=\"alias\">Receiver</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("Request download"), std::string::npos);
  const auto policy = page.header("content-security-policy").value_or("");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;

  // The style's hash in the policy is that of the style the page holds, or a browser drops it.
  const auto open = page.body.find("<style>") + 7;
  const auto style = page.body.substr(open, page.body.find("</style>") - open);
  const auto styleFile = destination() + "/style.css";
  std::ofstream(styleFile, std::ios::binary) << style;
  const auto digest = test::runCommand("openssl dgst -sha256 -binary " + test::shellQuote(styleFile) +
                                       " | base64 -w0");
  EXPECT_NE(policy.find("style-src 'sha256-" + digest.output + "'"), std::string::npos) << policy;

  const auto script = request("GET", "/main.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find(kPrepare), std::string::npos);
  EXPECT_EQ(script.header("content-security-policy"), policy);
}

TEST(SharePage, WritesTheAliasAsTextNeverAsMarkup) {
  const auto page = sharePage("<img src=x onerror=alert(1)>&\"'");
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;"), std::string::npos);
  // A mark in the alias is not filled in.
  EXPECT_NE(sharePage("@STYLE@").find("<h1 id=\"alias\">@STYLE@</h1>"), std::string::npos);
}

TEST_F(WebShareTest, RequestReplacedWhileWaitingIsDeclinedAndTheNewerOneDecides) {
  share({makeFile("a.txt", "a")}, false);
  auto first = prepareLater();
  ASSERT_TRUE(waitsOnAnotherChannelThan(nullptr));
  const auto* firstChannel = waitingChannel();
  auto second = prepareLater();
  ASSERT_TRUE(waitsOnAnotherChannelThan(firstChannel));

  const auto declined = first.get();
  EXPECT_EQ(declined.status, 403u);
  EXPECT_EQ(declined.body, kRejected);
  // The older request's answer removed nothing: the newer one still waits, and decides.
  EXPECT_NE(waitingChannel(), nullptr);
  decide(true);
  EXPECT_EQ(second.get().status, 200u);
}

// A browser that gives up while its user is asked (a closed tab; here curl's time limit) takes
// its session, and so its question, with it: no card stays for a browser that is gone.
TEST_F(WebShareTest, ABrowserThatGivesUpWhileWaitingIsForgotten) {
  share({makeFile("a.txt", "a")}, false);
  const auto url = "https://127.0.0.1:" + std::to_string(port()) + kPrepare;
  const auto gaveUp = test::runCommand("curl -sk --max-time 1 -X POST " + test::shellQuote(url));
  EXPECT_NE(gaveUp.exitCode, 0) << "curl gave up waiting";
  EXPECT_TRUE(eventually([&](const auto&) {
    return core.runOnCore([&] { return webSend().share().current()->sessions.empty(); });
  }));
}

// A browser that leaves while its body is still due (announced and never sent, half sent, a
// chunked one never ended, one waiting for "100 Continue") is noticed as soon as it goes: its
// question is withdrawn at once, not after the time-out, so ghosts cannot hold the slots, and
// the next browser gets its own question and its answer.
TEST_F(WebShareTest, ABrowserThatLeavesBeforeItsBodyEndsIsForgottenAtOnce) {
  share({makeFile("a.txt", "a")}, false);
  const std::string head = std::string("POST ") + kPrepare + " HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"announced, never sent", head + "Content-Length: 100\r\n\r\n"},
      {"half sent", head + "Content-Length: 100\r\n\r\n" + std::string(50, '{')},
      {"chunked, never ended", head + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"waiting for 100 Continue", head + "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    {
      test::HttpsConnection ghost(port());
      ghost.sendRaw(c.raw);
      ASSERT_TRUE(waitsOnAnotherChannelThan(nullptr)) << c.name;
      ghost.drop();
    }
    EXPECT_TRUE(eventually([&](const auto&) { return waitingChannel() == nullptr; })) << c.name;
    auto browser = prepareLater();
    ASSERT_TRUE(waitsOnAnotherChannelThan(nullptr)) << c.name;
    decide(true);
    EXPECT_EQ(browser.get().status, 200u) << c.name;
    // Accepted: its session stays, and the next case's ghost replaces it.
  }
}

TEST_F(WebShareTest, StoppingDeclinesEveryWaitAndTheRoutesRefuseAgain) {
  share({makeFile("a.txt", "a")}, false);
  auto waiting = prepareLater();
  ASSERT_TRUE(waitsOnAnotherChannelThan(nullptr));
  core.runOnCore([&] { webSend().share().stopSharing(); });
  const auto answer = waiting.get();
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, kRejected);
  EXPECT_EQ(request("GET", "/").status, 403u);
  EXPECT_EQ(request("POST", kPrepare).body, R"({"message":"Web send not initialized."})");
}

TEST_F(WebShareTest, SharingAnewForgetsEveryAcceptedBrowser) {
  share({makeFile("a.txt", "a")}, true);
  ASSERT_EQ(request("POST", kPrepare).status, 200u);
  const auto fileId = firstFileId();
  share({makeFile("b.txt", "b")}, false);
  EXPECT_EQ(curlDownload(fileId).output, R"({"message":"Invalid sessionId."} exit=0)");
}

// The file offered is the one a download sends, whatever is put at its path later: another
// file or a link in its place sends nothing, and a file that shrank or grew is cut at the size
// offered, never padded.
TEST_F(WebShareTest, DownloadSendsOnlyTheFileOfferedAndOnlyAsMuchAsOffered) {
  const auto secret = makeFile("secret.txt", "SECRET");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string expected;  // curl's output: the bytes, then its exit status
  };
  const std::vector<Case> cases{
      {"unchanged", [](const std::string&) {}, "0123456789 exit=0"},
      {"link swapped in",
       [&](const std::string& path) {
         fs::remove(path);
         fs::create_symlink(secret, path);
       },
       "Internal Server Error exit=0"},
      {"other file swapped in",
       [](const std::string& path) {
         // Made beside it first, so that it cannot get the inode number the old one frees.
         std::ofstream(path + ".new", std::ios::binary) << "9876543210";
         fs::rename(path + ".new", path);
       },
       "Internal Server Error exit=0"},
      {"grew", [](const std::string& path) { std::ofstream(path, std::ios::app) << "MORE"; },
       "0123456789 exit=0"},
      // curl's 18: the body ended before its announced length.
      {"shrank", [](const std::string& path) { fs::resize_file(path, 4); }, "0123 exit=18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = makeFile("shared-" + std::to_string(&c - cases.data()) + ".bin", "0123456789");
    share({path}, true);
    ASSERT_EQ(request("POST", kPrepare).status, 200u);
    c.change(path);
    EXPECT_EQ(curlDownload(firstFileId()).output, c.expected);
  }
}

}  // namespace
}  // namespace skiffline::testing
