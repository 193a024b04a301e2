// `skiffline send`, the real program against `skiffline --headless`, each in a network
// namespace of its own: what arrives, what it says, how it ends.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "client/offered_files.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

// Fills the file with a pattern that repeats every 251 bytes and starts at a point set by the
// seed: seed 1 gives 1, 132, 12 and so on. Different seeds give different contents, so files
// swapped on the way would not compare equal. Size 0 leaves an empty file.
void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + seed) % 251));
}

// Each test gets a fresh pair of namespaces with a headless receiver running in b; sends start
// from a. The two sides have separate home folders, and what arrives is checked directly in the
// receiver's Downloads.
class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    _network = std::make_unique<NetnsPair>();
    // Made before the receiver starts, because fs::is_empty throws on a folder that does not
    // exist, and some tests expect to find nothing in it.
    fs::create_directory(downloads());
    _receiver = std::make_unique<ProgramInNetns>(_network->b(), SKIFFLINE_ENTRY_POINT,
                                                 std::vector<std::string>{"--headless"},
                                                 _receiverHome.path());
    // A send started before the receiver answers could fail for that reason alone.
    waitForServer(_network->a(), _network->addressB());
  }

  fs::path downloads() const { return _receiverHome.path() / "Downloads"; }
  fs::path source(const std::string& name) const { return _sources.path() / name; }

  // Returns while the program still runs, so that a test can interrupt it; send() below adds the
  // wait for its end.
  std::unique_ptr<ProgramInNetns> startSend(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"send"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ProgramInNetns>(_network->a(), SKIFFLINE_ENTRY_POINT, all,
                                            _senderHome.path());
  }

  // Runs a send to completion: its exit status and all it wrote.
  std::pair<int, std::string> send(const std::vector<std::string>& arguments) {
    auto sender = startSend(arguments);
    const int status = sender->waitForExit();
    return {status, sender->output()};
  }

  // Members are destroyed in reverse order: the receiver goes first, while its home folder and its
  // namespace still exist.
  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _receiverHome;
  TemporaryFolder _senderHome;
  TemporaryFolder _sources;
  std::unique_ptr<ProgramInNetns> _receiver;
};

TEST_F(Send, FilesAndAFolderArriveAsTheyAreAndAgainUnderNewNames) {
  writeBytes(source("note.txt"), 1'000, 1);
  writeBytes(source("album/one.jpg"), 300'000, 2);
  writeBytes(source("album/deep/two.jpg"), 2'000'000, 3);
  writeBytes(source("album/empty.bin"), 0, 4);
  const std::vector<std::string> arguments{"--to", _network->addressB(),
                                           source("note.txt").string(), source("album").string()};

  // The same arguments are sent twice. The second round must leave the first copies alone and put
  // the number before the extension, note-2.txt beside note.txt, while the folder names album and
  // album/deep stay as they are.
  for (const char* copy : {"", "-2"}) {
    SCOPED_TRACE(copy);
    const auto [status, output] = send(arguments);
    ASSERT_EQ(status, 0) << output << "\nreceiver:\n" << _receiver->output();
    // Not a terminal: one plain line per file, no bar drawn over itself.
    EXPECT_EQ(output.find('\r'), std::string::npos) << output;
    for (const char* name : {"note.txt", "one.jpg", "two.jpg", "empty.bin"})
      EXPECT_NE(output.find(name), std::string::npos) << name << " not mentioned:\n" << output;
    const std::string suffix = copy;
    EXPECT_EQ(readFile(downloads() / ("note" + suffix + ".txt")), readFile(source("note.txt")));
    EXPECT_EQ(readFile(downloads() / "album" / ("one" + suffix + ".jpg")),
              readFile(source("album/one.jpg")));
    EXPECT_EQ(readFile(downloads() / "album/deep" / ("two" + suffix + ".jpg")),
              readFile(source("album/deep/two.jpg")));
    EXPECT_TRUE(fs::exists(downloads() / "album" / ("empty" + suffix + ".bin")));
  }
}

// The receiver's alias, from its first line; empty when it never said it.
std::string receiverAliasIn(ProgramInNetns& receiver) {
  std::string alias;
  eventually(
      [&] {
        const auto output = receiver.output();
        std::smatch match;
        if (!std::regex_search(output, match, std::regex("as (TAMBLIX-[A-Za-z0-9]+) on ")))
          return false;
        alias = match[1].str();
        return true;
      },
      kProcessPatience);
  return alias;
}

TEST_F(Send, FindsTheDeviceByItsAlias) {
  const auto alias = receiverAliasIn(*_receiver);
  ASSERT_FALSE(alias.empty()) << _receiver->output();
  writeBytes(source("hello.txt"), 100, 5);
  const auto [status, output] = send({"--to", alias, "--wait", "20", source("hello.txt").string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(readFile(downloads() / "hello.txt"), readFile(source("hello.txt")));
}

// With a receiver running beside the sender, the peers' answers to the sender's announcement go
// to that receiver (it holds the port); the sender asks it over loopback which devices it has
// heard. Peers calling that question get what they get for any path that is not there.
TEST_F(Send, FindsTheDeviceByItsAliasThroughTheReceiverBesideIt) {
  TemporaryFolder besideHome;
  ProgramInNetns beside(_network->a(), SKIFFLINE_ENTRY_POINT, {"--headless", "--alias", "Beside"},
                        besideHome.path());
  waitForServer(_network->a(), _network->addressA());
  const auto alias = receiverAliasIn(*_receiver);
  ASSERT_FALSE(alias.empty()) << _receiver->output();
  const auto ask = [&](const Netns& from, const std::string& ip, const std::string& path) {
    return curlFrom(from,
                    "-X POST -H 'content-type: application/json' -d '{}' " + serverUrl(ip, path));
  };
  // Beside hears the receiver (its announcement, or its answer to Beside's).
  ASSERT_TRUE(eventually(
      [&] {
        const auto heard = ask(_network->a(), "127.0.0.1", "/local/nearby-devices");
        return statusOf(heard) == 200 && heard.output.find(alias) != std::string::npos;
      },
      kProcessPatience));
  const auto fromPeer = ask(_network->b(), _network->addressA(), "/local/nearby-devices");
  const auto nowhere = ask(_network->b(), _network->addressA(), "/local/no-such-route");
  EXPECT_EQ(statusOf(fromPeer), 404u) << fromPeer.output;
  EXPECT_EQ(fromPeer.output, nowhere.output);

  writeBytes(source("hello.txt"), 100, 6);
  const auto [status, output] =
      send({"--to", alias, "--wait", "20", "--verbose", source("hello.txt").string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("uri: https://127.0.0.1:53317/local/nearby-devices"), std::string::npos)
      << output;
  EXPECT_EQ(readFile(downloads() / "hello.txt"), readFile(source("hello.txt")));
}

TEST_F(Send, InterruptCancelsAndTheReceiverKeepsNothing) {
  // Sparse: made at once, and far longer to send than the test waits.
  { std::ofstream big(source("big.bin"), std::ios::binary); }
  // This is 8 GiB. The ull matters: 8 << 30 does not fit a 32-bit int.
  fs::resize_file(source("big.bin"), 8ull << 30);
  auto sender = startSend({"--to", _network->addressB(), source("big.bin").string()});
  // Written under a hidden partial name until it is complete.
  ASSERT_TRUE(eventually([&] { return bytesBelow(downloads()) > 0; }, kProcessPatience))
      << sender->output() << "\nreceiver:\n"
      << _receiver->output();

  // Bytes have already reached the receiver, so the signal lands in the middle of the transfer.
  // 130 is the shell convention of 128 plus the signal number, 2 for SIGINT.
  EXPECT_EQ(sender->stop(SIGINT), 130) << sender->output();
  EXPECT_NE(sender->output().find("Cancelled"), std::string::npos) << sender->output();
  // Polled, since the receiver may clean up only after the sender has ended.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(downloads()); }, kProcessPatience))
      << "left behind on the receiver:\n"
      << _receiver->output();
}

TEST_F(Send, BusyReceiverIsNotAllSent) {
  // Opens a transfer from outside the program under test and leaves it open, which keeps the
  // receiver busy. An empty result would mean it was not accepted, and the rest would prove
  // nothing.
  ASSERT_FALSE(prepareOneFile(_network->a(), _network->addressB(), "other.txt", 10).empty());
  writeBytes(source("late.txt"), 10, 6);
  const auto [status, output] = send({"--to", _network->addressB(), source("late.txt").string()});
  // 1 says the files were not sent, as opposed to the 2 for mistakes in the arguments.
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("The device is busy with another transfer"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(downloads() / "late.txt"));
}

// A message goes as one text file: the receiver logs it (escaped, as every peer text) and, as
// its routes save every file they accept, keeps it as message.txt. From the command line or
// from standard input, less the line end a pipe leaves.
TEST_F(Send, TextMessagesArriveFromTheCommandLineAndFromStandardInput) {
  const auto [status, output] = send({"--to", _network->addressB(), "--text", "Hello \x1b[31mthere"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("1 of 1 files (16 B) sent"), std::string::npos) << output;
  EXPECT_TRUE(eventually(
      [&] {
        return _receiver->output().find("Received message: Hello \\x1B[31mthere") !=
               std::string::npos;
      },
      kProcessPatience))
      << _receiver->output();
  EXPECT_EQ(readFile(downloads() / "message.txt"), "Hello \x1b[31mthere");

  ProgramInNetns piped(_network->a(), "/bin/sh",
                       {"-c", "printf 'Line one\\nLine two\\n' | " +
                                  std::string(SKIFFLINE_ENTRY_POINT) + " send --to " +
                                  _network->addressB() + " --text -"},
                       _senderHome.path());
  EXPECT_EQ(piped.waitForExit(), 0) << piped.output();
  EXPECT_TRUE(eventually([&] { return fs::exists(downloads() / "message-2.txt"); },
                         kProcessPatience));
  EXPECT_EQ(readFile(downloads() / "message-2.txt"), "Line one\nLine two");

  // Longer than a message may be: refused before anything is sent (an argument cannot be
  // that long, so it comes through the pipe).
  ProgramInNetns tooLong(_network->a(), "/bin/sh",
                         {"-c", "head -c " + std::to_string(kMaxTextMessageBytes + 2) +
                                    " /dev/zero | tr '\\0' x | " +
                                    std::string(SKIFFLINE_ENTRY_POINT) + " send --to " +
                                    _network->addressB() + " --text -"},
                         _senderHome.path());
  EXPECT_EQ(tooLong.waitForExit(), 2) << tooLong.output();
  EXPECT_NE(tooLong.output().find("the message is longer than"), std::string::npos);
}

// Mistakes end with 2 and one line saying which, before anything is sent.
TEST_F(Send, WrongPathOrDeviceEndsWithTwo) {
  writeBytes(source("there.txt"), 10, 7);
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{"--to", _network->addressB(), source("there.txt").string(), source("gone.txt").string()},
       "gone.txt does not exist"},
      {{"--to", "NOBODY-HERE", "--wait", "1", source("there.txt").string()},
       "no device named \"NOBODY-HERE\" was heard within 1 s"},
      {{source("there.txt").string()}, "skiffline send needs --to TARGET"},
      {{"--to", _network->addressB(), "--bogus", source("there.txt").string()},
       "unknown option '--bogus'"},


  };
  for (const auto& c : cases) {
    const auto [status, output] = send(c.arguments);
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
  EXPECT_TRUE(fs::is_empty(downloads()));
}

}  // namespace
}  // namespace skiffline::test
