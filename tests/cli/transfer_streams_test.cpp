// `send` and `receive` of many files as a person sees them, the real programs in two network
// namespaces: on a terminal, one live line for the whole transfer and a last line with the
// bytes, the time and the speed (a line per file only with -v); with the output redirected,
// results alone on standard output (lines, or JSON records with --json) and the rest on
// standard error.

#include <signal.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_program.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const auto kPatience = std::chrono::duration_cast<milliseconds>(kProcessPatience);
constexpr int kManyFiles = 1000;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
class TransferStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    _network = std::make_unique<NetnsPair>();
    fs::create_directory(inbox());
  }

  fs::path inbox() const { return _inbox.path() / "in"; }

  // `files` files of 100 bytes each in a folder "album", half of them one folder deeper.
  fs::path album(int files) {
    const auto folder = _sources.path() / "album";
    fs::create_directories(folder / "deep");
    for (int i = 0; i < files; ++i) {
      const auto name = "f" + std::to_string(i) + ".txt";
      std::ofstream(i % 2 == 0 ? folder / name : folder / "deep" / name)
          << std::string(99, static_cast<char>('a' + i % 26)) << "\n";
    }
    return folder;
  }

  // A command run through the shell in `netns`, its standard output and error into files of
  // their own.
  std::unique_ptr<ProgramInNetns> redirected(Netns& netns, const std::string& arguments,
                                             const std::string& name, const fs::path& home) {
    const auto out = _runs.path() / (name + ".out");
    const auto err = _runs.path() / (name + ".err");
    return std::make_unique<ProgramInNetns>(
        netns, "/bin/sh",
        std::vector<std::string>{"-c", "exec " + shellQuote(SKIFFLINE_ENTRY_POINT) + " " + arguments +
                                            " >" + shellQuote(out.string()) + " 2>" +
                                            shellQuote(err.string())},
        home);
  }
  std::string outOf(const std::string& name) { return readFile(_runs.path() / (name + ".out")); }
  std::string errOf(const std::string& name) { return readFile(_runs.path() / (name + ".err")); }

  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _receiverHome;
  TemporaryFolder _senderHome;
  TemporaryFolder _sources;
  TemporaryFolder _inbox;
  TemporaryFolder _runs;
};
SKIFFLINE_GCC12_STRING_WARNINGS_ON

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(TransferStreams, OnATerminalOneLiveLineAndALastLineWithTimeAndSpeed) {
  const auto folder = album(kManyFiles);
  PtyProgram receiver(_network->b(), SKIFFLINE_ENTRY_POINT,
                      {"receive", "--yes", "--alias", "Kitchen PC", "--destination",
                       inbox().string()},
                      _receiverHome.path());
  ASSERT_TRUE(receiver.waitFor("Ctrl-C stops.", kPatience)) << receiver.screen();
  const auto& b = _network->addressB();

  PtyProgram sender(_network->a(), SKIFFLINE_ENTRY_POINT,
                    {"send", "--to", b, "--alias", "Laptop", folder.string()}, _senderHome.path());
  ASSERT_EQ(sender.waitForExit(kPatience), 0) << sender.screen();
  const auto& sent = sender.screen();
  // Two lines in all: where it connects, and the last line; the live line was drawn over
  // itself between them, and no file had a line of its own.
  EXPECT_EQ(count(sent, "\n"), 2) << sent;
  EXPECT_TRUE(sent.starts_with("Connecting to " + b + " (" + b + ":53317)")) << sent;
  EXPECT_GE(count(sent, "\r\033[K"), 2) << sent;
  EXPECT_NE(sent.find(" of 1000 files  "), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Sent "), std::string::npos) << sent;
  const std::regex sentLine("\r\033\\[K1000 of 1000 files \\(100\\.0 kB\\) sent to " +
                            std::regex_replace(b, std::regex("\\."), "\\.") +
                            " in [0-9]+\\.[0-9] s, [0-9.]+ [kMG]?B/s\r\n$");
  EXPECT_TRUE(std::regex_search(sent, sentLine)) << sent;

  ASSERT_TRUE(receiver.waitFor("1000 of 1000 files (100.0 kB) received from Laptop in ", kPatience))
      << receiver.screen();
  ASSERT_TRUE(receiver.waitFor("B/s\r\n", kPatience)) << receiver.screen();
  const auto received = receiver.screen().substr(receiver.screen().find("Accepted (--yes)."));
  EXPECT_EQ(count(received, "\n"), 2) << received;  // the acceptance and the last line
  EXPECT_EQ(received.find("Saved "), std::string::npos) << received;
  EXPECT_NE(received.find(" of 1000 files  "), std::string::npos) << received;
  std::size_t arrived = 0;
  for (const auto& entry : fs::recursive_directory_iterator(inbox()))
    arrived += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(arrived, static_cast<std::size_t>(kManyFiles));

  // With -v, a line per file instead, and nothing drawn over itself.
  PtyProgram verbose(_network->a(), SKIFFLINE_ENTRY_POINT,
                     {"send", "-v", "--to", b, folder.string()}, _senderHome.path());
  ASSERT_EQ(verbose.waitForExit(kPatience), 0) << verbose.screen();
  EXPECT_EQ(count(verbose.screen(), "\r\nSent album/"), kManyFiles) << verbose.screen();
  EXPECT_EQ(verbose.screen().find("\033[K"), std::string::npos) << verbose.screen();

  receiver.signal(SIGINT);
  EXPECT_EQ(receiver.waitForExit(kPatience), 130) << receiver.screen();
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// Redirected, as in `skiffline send ... > log`: the files and the last line on standard output,
// never a status line or a redraw; with --json, one record a line that a program can read.
TEST_F(TransferStreams, RedirectedResultsGoToStandardOutputAndTheRestToStandardError) {
  const auto folder = album(3);
  const auto& b = _network->addressB();
  auto receiver = redirected(_network->b(),
                             "receive --yes --json --alias 'Kitchen PC' --destination " +
                                 shellQuote(inbox().string()),
                             "receive", _receiverHome.path());
  waitForServer(_network->a(), b);

  auto plain = redirected(_network->a(), "send --to " + b + " --alias Laptop " +
                                             shellQuote(folder.string()),
                          "plain", _senderHome.path());
  ASSERT_EQ(plain->waitForExit(), 0) << outOf("plain") << errOf("plain");
  const auto lines = linesOf(outOf("plain"));
  ASSERT_EQ(lines.size(), 4u) << outOf("plain");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(Sent album/(deep/)?f[0-2]\.txt \(100 B\))")))
        << lines[i];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("3 of 3 files \\(300 B\\) sent to [0-9.]+ in [0-9.]+ s, .*B/s")))
      << lines[3];
  const auto status = errOf("plain");
  EXPECT_EQ(status.rfind("Connecting to " + b, 0), 0u) << status;
  EXPECT_EQ(count(status, "\n"), 1) << status;
  EXPECT_EQ(status.find('\r'), std::string::npos) << status;

  auto json = redirected(_network->a(), "send --json --to " + b + " " + shellQuote(folder.string()),
                         "json", _senderHome.path());
  ASSERT_EQ(json->waitForExit(), 0) << outOf("json") << errOf("json");
  std::vector<boost::json::object> records;
  for (const auto& line : linesOf(outOf("json")))
    records.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(records.size(), 4u) << outOf("json");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].at("event").as_string(), "file");
    EXPECT_EQ(records[i].at("status").as_string(), "sent");
    EXPECT_EQ(records[i].at("size").to_number<int>(), 100);
  }
  EXPECT_EQ(records[3].at("event").as_string(), "end");
  EXPECT_EQ(records[3].at("direction").as_string(), "send");
  EXPECT_EQ(records[3].at("state").as_string(), "done");
  EXPECT_EQ(records[3].at("address").as_string(), b);
  EXPECT_EQ(records[3].at("done").to_number<int>(), 3);
  EXPECT_EQ(records[3].at("bytes").to_number<int>(), 300);

  // SIGTERM stops it as a service is stopped: with 0.
  EXPECT_EQ(receiver->stop(SIGTERM), 0) << outOf("receive") << errOf("receive");
  std::vector<boost::json::object> saved;
  for (const auto& line : linesOf(outOf("receive")))
    saved.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(saved.size(), 8u) << outOf("receive");  // two sends of three files and an end
  for (const auto& record : saved) {
    if (record.at("event").as_string() == "end") {
      EXPECT_EQ(record.at("direction").as_string(), "receive");
      EXPECT_EQ(record.at("done").to_number<int>(), 3);
      EXPECT_EQ(record.at("files").to_number<int>(), 3);
      continue;
    }
    EXPECT_EQ(record.at("status").as_string(), "saved");
    const fs::path path(std::string(record.at("path").as_string()));
    EXPECT_EQ(path.string().rfind(inbox().string(), 0), 0u) << path;
    EXPECT_EQ(fs::file_size(path), 100u) << path;
  }
  EXPECT_EQ(saved[3].at("peer").as_string(), "Laptop");
  const auto receiverStatus = errOf("receive");
  EXPECT_EQ(receiverStatus.rfind("Receiving as Kitchen PC on " + b, 0), 0u) << receiverStatus;
  EXPECT_EQ(count(receiverStatus, "Accepted (--yes)."), 2) << receiverStatus;
  EXPECT_EQ(receiverStatus.find('{'), std::string::npos) << receiverStatus;
  EXPECT_EQ(receiverStatus.find('\r'), std::string::npos) << receiverStatus;
}

}  // namespace
}  // namespace skiffline::test
