// `skiffline --headless` against hostile senders, the real program in a network namespace of its
// own: what a received folder may not carry, names longer than the file system takes, bodies
// that are not the size announced, a disk that would fill up, and a process killed mid-upload.

#include <signal.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receive/claimed_file.hpp"
#include "support/https_client.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::int64_t kMiB = 1024 * 1024;

// Every file below `folder`, as paths relative to it.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) files.insert(it->path().lexically_relative(folder).string());
  }
  return files;
}

std::vector<fs::path> partialFilesIn(const fs::path& folder) {
  std::vector<fs::path> partials;
  for (const auto& file : filesIn(folder)) {
    if (isPartialFileName(fs::path(file).filename().string())) partials.push_back(folder / file);
  }
  return partials;
}

class HeadlessReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    fs::create_directory(destination());
  }

  fs::path destination() const { return _home.path() / "incoming"; }

  std::unique_ptr<ProgramInNetns> start(const std::string& preamble = {}) {
    auto program = std::make_unique<ProgramInNetns>(
        _netns, SKIFFLINE_ENTRY_POINT,
        std::vector<std::string>{"--headless", "--destination", destination().string()},
        _home.path(), std::vector<std::string>{}, preamble);
    waitForServer(_netns, kLoopback);
    return program;
  }

  // A file of `size` bytes to send, made once per name.
  std::string source(const std::string& name, std::int64_t size) {
    const auto path = _sources.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return path.string();
  }

  // curl's upload of `source` (with Content-Length, or chunked): its status. A big body waits
  // for "100 Continue", as curl does by itself, so an early refusal reaches it whole.
  unsigned upload(const PreparedFiles& session, const std::string& fileId,
                  const std::string& source, bool chunked = false) {
    return statusOf(curlFrom(
        _netns, std::string(chunked ? "-H 'Transfer-Encoding: chunked' " : "") + "--data-binary @" +
                    shellQuote(source) + " " + shellQuote(session.uploadUrl(kLoopback, fileId))));
  }

  Netns _netns{"receive"};
  TemporaryFolder _home;
  TemporaryFolder _sources;
};

// A version-control folder's settings could run commands once someone runs git there; names
// longer than the file system takes are shortened, and bidi controls that disguise a name are
// replaced, never failing the file.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(HeadlessReceive, SkipsVersionControlFoldersAndShortensLongNames) {
  auto program = start();
  const std::string longName = std::string(300, 'n') + ".txt";
  std::string utf8Name;
  for (int i = 0; i < 135; ++i) utf8Name += "\u0436";  // 270 bytes
  utf8Name += ".pdf";
  const std::vector<OfferedFile> offered = {
      {"git-config", "proj/.git/config", 3},
      {"git-hook", "proj/.git/hooks/post-checkout", 3},
      {"hg", "proj/.HG/hgrc", 3},
      {"readme", "proj/README", 3},
      {"long1", longName, 3},
      {"long2", longName, 3},
      {"utf8", utf8Name, 3},
      {"bidi", "invoice\u202Etxt.exe", 3},
  };
  const auto session = prepareFiles(_netns, kLoopback, offered);
  ASSERT_EQ(session.status, 200u) << program->output();
  for (const char* skipped : {"git-config", "git-hook", "hg"})
    EXPECT_FALSE(session.tokens.contains(skipped)) << skipped;
  const auto body = source("three", 3);
  for (const char* sent : {"readme", "long1", "long2", "utf8", "bidi"})
    EXPECT_EQ(upload(session, sent, body), 200u) << sent << "\n" << program->output();

  const auto shortened = std::string(NAME_MAX - 4, 'n');
  std::string utf8Shortened;
  for (int i = 0; i < 125; ++i) utf8Shortened += "\u0436";  // 250 bytes: 255 less ".pdf"
  EXPECT_EQ(
      filesIn(destination()),
      (std::set<std::string>{"proj/README", shortened + ".txt", shortened.substr(2) + "-2.txt",
                             utf8Shortened + ".pdf", "invoice_txt.exe"}))
      << program->output();
  EXPECT_NE(program->output().find("Skipped 3 files in version-control folders, which could run "
                                   "commands: proj/.git, proj/.HG"),
            std::string::npos)
      << program->output();
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// On a small disk: what fits is saved, what would fill it is 507 before a byte is written, and
// a body longer or shorter than announced fails, leaving nothing.
TEST_F(HeadlessReceive, SavesOnlyWhatFitsAndWhatWasAnnounced) {
  auto program =
      start("mount -t tmpfs -o size=16m skiffline-test " + shellQuote(destination().string()));
  const auto seenDestination = program->seen(destination());
  struct Case {
    const char* id;
    std::int64_t announced;
    std::int64_t sent;
    bool chunked;
    unsigned status;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"fits", 4 * kMiB, 4 * kMiB, false, 200, true},
      {"would-fill", 12 * kMiB, 12 * kMiB, false, 507, false},
      {"longer", 1, 2 * kMiB, false, 500, false},
      {"longer-chunked", 1, 2 * kMiB, true, 500, false},
      {"shorter", kMiB, 10, false, 500, false},
      {"shorter-chunked", kMiB, 10, true, 500, false},
  };
  std::vector<OfferedFile> offered;
  for (const auto& c : cases) offered.push_back({c.id, std::string(c.id) + ".bin", c.announced});
  const auto session = prepareFiles(_netns, kLoopback, offered);
  ASSERT_EQ(session.status, 200u) << program->output();
  for (const auto& c : cases) {
    const auto body = source(std::to_string(c.sent), c.sent);
    EXPECT_EQ(upload(session, c.id, body, c.chunked), c.status) << c.id << "\n"
                                                                << program->output();
    EXPECT_EQ(fs::exists(seenDestination / (std::string(c.id) + ".bin")), c.saved) << c.id;
  }
  EXPECT_EQ(filesIn(seenDestination), std::set<std::string>{"fits.bin"}) << program->output();
  for (const char* reason : {"Not enough free space", "File is larger than announced",
                             "File is smaller than announced"}) {
    EXPECT_NE(program->output().find(std::string("Failed to save file ") + reason),
              std::string::npos)
        << reason << "\n"
        << program->output();
  }
}

// Killed mid-upload (kill -9, a power cut): no truncated file under the sender's name, only a
// hidden partial one, which the next start removes. Files that arrived stay, and so does one a
// sender named like a partial file.
TEST_F(HeadlessReceive, KilledMidUploadLeavesOnlyAPartialFileWhichTheNextStartRemoves) {
  auto program = start();
  const auto kept = prepareFiles(
      _netns, kLoopback,
      {{"kept", "kept.txt", 4}, {"lookalike", "sub/.skiffline-0123456789abcdef.part", 4}});
  ASSERT_EQ(kept.status, 200u) << program->output();
  const auto four = source("four", 4);
  EXPECT_EQ(upload(kept, "kept", four), 200u);
  EXPECT_EQ(upload(kept, "lookalike", four), 200u);

  constexpr std::int64_t kSize = 4 * kMiB;
  const auto session = prepareFiles(_netns, kLoopback, {{"big", "sub/big.bin", kSize}});
  ASSERT_EQ(session.status, 200u) << program->output();
  std::unique_ptr<HttpsConnection> sender;
  _netns.run([&] { sender = std::make_unique<HttpsConnection>(kAppPort); });
  const auto target = session.uploadUrl(kLoopback, "big");
  sender->sendRaw("POST " + target.substr(target.find("/api/")) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kSize) +
                  "\r\n\r\n" + std::string(kSize / 2, 'x'));
  ASSERT_TRUE(eventually(
      [&] {
        const auto partials = partialFilesIn(destination());
        std::error_code error;
        return partials.size() == 1 && fs::file_size(partials.front(), error) >= kMiB;
      },
      kProcessPatience))
      << program->output();
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  EXPECT_EQ(program->waitForExit(), -1);

  const std::set<std::string> arrived = {"kept.txt", "sub/_skiffline-0123456789abcdef.part"};
  auto left = filesIn(destination());
  EXPECT_FALSE(left.contains("sub/big.bin")) << "a truncated file under the sender's name";
  EXPECT_EQ(partialFilesIn(destination()).size(), 1u);
  EXPECT_EQ(left.size(), arrived.size() + 1);

  auto restarted = start();
  EXPECT_TRUE(eventually([&] { return filesIn(destination()) == arrived; }, kProcessPatience))
      << restarted->output();
  EXPECT_NE(restarted->output().find("Removed 1 partial file left by an earlier run"),
            std::string::npos)
      << restarted->output();
}

}  // namespace
}  // namespace skiffline::test
