// The terminal commands as a person uses them, the real program in network namespaces:
// `receive` on a pseudo-terminal (accepting, declining), `receive --yes --once`, `devices`,
// Ctrl-C while `send` connects to a host that never answers, a busy port, `share` refusing offers
// of files, and a table of command lines with their exit status and first line.

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_program.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One limit for the waits on both kinds of program, taken from kProcessPatience so that they
// change together; the cast drops whatever is finer than a millisecond.
const auto kPatience = std::chrono::duration_cast<milliseconds>(kProcessPatience);

// A TCP listener of our own on `port`: it takes connections and never says a word.
asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> silentListener(std::uint16_t port) {
  // Shared, so that the test still holds the port after this coroutine has returned. The acceptor
  // is bound to the executor of the loop that runs the coroutine, which is why the tests also
  // close it there.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), port);
  acceptor->open(endpoint.protocol());
  // Has to stand between open, which creates the socket, and bind, which is the call it affects:
  // connections of an earlier run still lingering on the port then don't make bind fail.
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  // From here the kernel completes handshakes by itself, out of the backlog. Nobody calls accept,
  // so a client sees its connection succeed and then waits for bytes that don't come.
  acceptor->listen();
  co_return acceptor;
}

// Two linked namespaces, the sender in A and the receiver in B, each program with a home folder of
// its own so that they share no settings. Tests start the receiver first, wait until it is ready,
// and only then send.
class TerminalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the NetnsPair is made, since making it needs the namespaces this asks about.
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    _network = std::make_unique<NetnsPair>();
    fs::create_directory(_inbox.path() / "in");
    // These 22 bytes (21 characters and the newline) are the "22 B" the accepting test looks for;
    // change the text and that number changes too. The temporary stream closes at the end of the
    // statement, so the content is on disk before any program reads it.
    std::ofstream(file()) << "hello from the sender\n";
  }

  fs::path inbox() const { return _inbox.path() / "in"; }
  fs::path file() const { return _sources.path() / "note.txt"; }

  std::unique_ptr<ProgramInNetns> sendFromA(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"send"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ProgramInNetns>(_network->a(), SKIFFLINE_ENTRY_POINT, all,
                                            _senderHome.path());
  }

  std::unique_ptr<PtyProgram> receiveOnB(std::vector<std::string> arguments) {
    // Puts the command and its destination in front of the caller's options: {"--once"} becomes
    // receive --destination <inbox> --once.
    arguments.insert(arguments.begin(), {"receive", "--destination", inbox().string()});
    auto receiver = std::make_unique<PtyProgram>(_network->b(), SKIFFLINE_ENTRY_POINT, arguments,
                                                 _receiverHome.path());
    // A sender started before this line shows could find no one listening. It is an EXPECT because
    // ASSERT macros return without a value and don't compile in a function that returns one; after
    // a failure the test goes on with the receiver as it is.
    EXPECT_TRUE(receiver->waitFor("Ctrl-C stops.", kPatience)) << receiver->screen();
    return receiver;
  }

  // A pointer, because the pair can only be made in SetUp, once the skip is decided. Being
  // declared first it is destroyed last, after the folders.
  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _receiverHome;
  TemporaryFolder _senderHome;
  TemporaryFolder _sources;
  TemporaryFolder _inbox;
};

TEST_F(TerminalCommands, ReceiveAsksAndSavesWhatIsAccepted) {
  auto receiver = receiveOnB({"--alias", "Kitchen PC"});
  EXPECT_NE(receiver->screen().find("Receiving as Kitchen PC on " + _network->addressB() +
                                    " (port 53317); files go to " + inbox().string()),
            std::string::npos)
      << receiver->screen();
  auto sender = sendFromA({"--to", _network->addressB(), "--alias", "Laptop", file().string()});
  ASSERT_TRUE(receiver->waitFor("Accept? [y/N/t]", kPatience)) << receiver->screen();
  EXPECT_NE(receiver->screen().find("Laptop (" + _network->addressA()), std::string::npos)
      << receiver->screen();
  EXPECT_NE(receiver->screen().find("offers 1 file, 22 B:\r\n  note.txt"), std::string::npos)
      << receiver->screen();
  receiver->type("y\n");
  ASSERT_TRUE(receiver->waitFor("1 of 1 files (22 B) received from Laptop in ", kPatience))
      << receiver->screen();
  EXPECT_EQ(sender->waitForExit(), 0) << sender->output();
  EXPECT_EQ(readFile(inbox() / "note.txt"), readFile(file()));
  // Quiet: what a user reads, none of the loggers' lines.
  EXPECT_EQ(sender->output().find("HttpClient"), std::string::npos) << sender->output();
  EXPECT_EQ(receiver->screen().find(" info "), std::string::npos) << receiver->screen();

  receiver->signal(SIGINT);
  EXPECT_EQ(receiver->waitForExit(kPatience), 130) << receiver->screen();
}

TEST_F(TerminalCommands, ReceiveDeclinesAndOnceEndsWithOne) {
  auto receiver = receiveOnB({"--once"});
  auto sender = sendFromA({"--to", _network->addressB(), file().string()});
  ASSERT_TRUE(receiver->waitFor("Accept? [y/N/t]", kPatience)) << receiver->screen();
  // Anything but yes declines.
  receiver->type("maybe\n");
  EXPECT_TRUE(receiver->waitFor("Declined.", kPatience)) << receiver->screen();
  EXPECT_EQ(receiver->waitForExit(kPatience), 1) << receiver->screen();
  EXPECT_EQ(sender->waitForExit(), 1) << sender->output();
  EXPECT_NE(sender->output().find("The device declined"), std::string::npos) << sender->output();
  EXPECT_TRUE(fs::is_empty(inbox()));
}

TEST_F(TerminalCommands, ReceiveWithYesOnceTakesOneSessionAndEndsWithZero) {
  ProgramInNetns receiver(_network->b(), SKIFFLINE_ENTRY_POINT,
                          {"receive", "--yes", "--once", "--destination", inbox().string()},
                          _receiverHome.path());
  waitForServer(_network->a(), _network->addressB());
  auto sender = sendFromA({"--to", _network->addressB(), file().string()});
  EXPECT_EQ(sender->waitForExit(), 0) << sender->output();
  EXPECT_EQ(receiver.waitForExit(), 0) << receiver.output();
  EXPECT_NE(receiver.output().find("Accepted (--yes)."), std::string::npos) << receiver.output();
  EXPECT_NE(receiver.output().find("1 of 1 files (22 B) received from "), std::string::npos)
      << receiver.output();
  EXPECT_EQ(readFile(inbox() / "note.txt"), readFile(file()));
}

TEST_F(TerminalCommands, DevicesListsTheReceiverAndSendFindsItInAnyCase) {
  ProgramInNetns receiver(_network->b(), SKIFFLINE_ENTRY_POINT,
                          {"--headless", "--alias", "Kitchen PC", "--destination", inbox().string()},
                          _receiverHome.path());
  waitForServer(_network->a(), _network->addressB());
  ProgramInNetns devices(_network->a(), SKIFFLINE_ENTRY_POINT,
                         {"devices", "--wait", "3", "--json"}, _senderHome.path());
  ASSERT_EQ(devices.waitForExit(), 0) << devices.output();
  const auto listed = boost::json::parse(devices.output()).as_array();
  ASSERT_EQ(listed.size(), 1u) << devices.output();
  const auto& device = listed.front().as_object();
  EXPECT_EQ(device.at("alias").as_string(), "Kitchen PC");
  EXPECT_EQ(device.at("ip").as_string(), _network->addressB());
  EXPECT_EQ(device.at("port").as_int64(), 53317);
  EXPECT_EQ(device.at("deviceType").as_string(), "headless");
  EXPECT_EQ(device.at("fingerprint").as_string().size(), 64u);
  EXPECT_TRUE(device.contains("deviceModel"));
  // Kept for the shells' completion of `send --to`, in the user's cache folder.
  EXPECT_EQ(readFile(_senderHome.path() / ".cache/skiffline/aliases"), "Kitchen PC\n");

  auto sender = sendFromA({"--to", "kitchen pc", "--wait", "20", file().string()});
  EXPECT_EQ(sender->waitForExit(), 0) << sender->output();
  EXPECT_EQ(readFile(inbox() / "note.txt"), readFile(file()));
}

// A device that only shares receives nothing: every offer of files (from `send`, or a peer's own
// prepare, v1 or v2) is answered as a busy device answers it, nothing lands in its Downloads,
// and its terminal says so in a line.
TEST_F(TerminalCommands, ShareRefusesOffersOfFilesAndSaysSo) {
  ProgramInNetns sharer(_network->b(), SKIFFLINE_ENTRY_POINT, {"share", "--yes", file().string()},
                        _receiverHome.path());
  const auto& b = _network->addressB();
  waitForServer(_network->a(), b);
  const std::string offer =
      R"({"info":{"alias":"peer","fingerprint":"PEER"},"files":{"f1":{"id":"f1",)"
      R"("fileName":"payload.sh","size":5,"fileType":"text/x-sh"}}})";
  for (const char* route : {"/api/skiffline/v2/prepare-upload", "/api/skiffline/v1/send-request"}) {
    const auto answer =
        curlFrom(_network->a(), "-X POST -d " + shellQuote(offer) + " " + serverUrl(b, route));
    EXPECT_EQ(statusOf(answer), 409u) << route << ": " << answer.output;
    EXPECT_EQ(bodyOf(answer).at("message").as_string(), "Blocked by another session") << route;
  }
  auto sender = sendFromA({"--to", b, file().string()});
  EXPECT_NE(sender->waitForExit(), 0) << sender->output();
  EXPECT_NE(sender->output().find("busy"), std::string::npos) << sender->output();

  EXPECT_TRUE(eventually(
      [&] {
        return sharer.output().find("Refused an offer of files from " + _network->addressA() +
                                    ": this device only shares.") != std::string::npos;
      },
      kPatience))
      << sharer.output();
  for (const auto& entry : fs::recursive_directory_iterator(_receiverHome.path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name != "payload.sh" && name != "note.txt") << entry.path();
  }
  // Ctrl-C ends it as it ends every terminal command.
  EXPECT_EQ(sharer.stop(SIGINT), 130) << sharer.output();
  EXPECT_NE(sharer.output().find("Stopped sharing."), std::string::npos) << sharer.output();
}

// SIGTERM, the way a service is stopped, ends the sharing with 0.
TEST_F(TerminalCommands, ShareStoppedBySigtermEndsWithZero) {
  ProgramInNetns sharer(_network->b(), SKIFFLINE_ENTRY_POINT, {"share", "--yes", file().string()},
                        _receiverHome.path());
  waitForServer(_network->a(), _network->addressB());
  EXPECT_EQ(sharer.stop(SIGTERM), 0) << sharer.output();
  EXPECT_NE(sharer.output().find("Stopped sharing."), std::string::npos) << sharer.output();
}

// Ctrl-C while connecting: to a listener that takes the connection and never answers, and to
// an address where nobody takes it. Either ends at once with 130; without the interrupt either
// would wait for the connect limit.
TEST_F(TerminalCommands, InterruptWhileConnectingEndsWith130) {
  NetnsLoop loop(_network->b());
  const auto listener = loop.run(silentListener(53317));
  // An address on the link that no one holds: its connect waits for an ARP answer never given.
  const auto& b = _network->addressB();
  const auto nobody = b.substr(0, b.rfind('.') + 1) + "77";
  for (const auto& to : {b, nobody}) {
    SCOPED_TRACE(to);
    auto sender = sendFromA({"--to", to, file().string()});
    // The signal may only go out once this line is written; sent earlier it would hit the program
    // while starting, and the test would say nothing about connecting.
    ASSERT_TRUE(eventually([&] { return sender->output().find("Connecting to") != std::string::npos; },
                           kPatience))
        << sender->output();
    EXPECT_EQ(sender->stop(SIGINT), 130) << sender->output();
    EXPECT_NE(sender->output().find("interrupted"), std::string::npos) << sender->output();
    EXPECT_EQ(sender->output().find("Waiting for"), std::string::npos)
        << "still connecting, not waiting for an answer: " << sender->output();
  }
  // Closed on the loop, since an acceptor must not be used from two threads at once. The pointer
  // is passed as a parameter, which is copied into the coroutine's frame; a capture would live in
  // the temporary lambda and be gone with it.
  loop.run([](auto held) -> asio::awaitable<void> {
    held->close();
    co_return;
  }(listener));
}

TEST_F(TerminalCommands, BusyPortIsOneLineAndOne) {
  NetnsLoop loop(_network->b());
  const auto holder = loop.run(silentListener(53317));
  ProgramInNetns receiver(_network->b(), SKIFFLINE_ENTRY_POINT,
                          {"receive", "--yes", "--destination", inbox().string()},
                          _receiverHome.path());
  EXPECT_EQ(receiver.waitForExit(), 1) << receiver.output();
  EXPECT_EQ(receiver.output(),
            "skiffline receive: port 53317 is in use: Skiffline may be running already (its "
            "window, --headless or the systemd unit); stop it, then try again\n");
  // Sharing needs the server as much, and says so the same way.
  const auto shared = _receiverHome.path() / "shared.txt";
  std::ofstream(shared) << "hello";
  ProgramInNetns sharer(_network->b(), SKIFFLINE_ENTRY_POINT, {"share", "--yes", shared.string()},
                        _receiverHome.path());
  EXPECT_EQ(sharer.waitForExit(), 1) << sharer.output();
  EXPECT_NE(sharer.output().find("skiffline share: port 53317 is in use: Skiffline may be "
                                 "running already"),
            std::string::npos)
      << sharer.output();
  loop.run([](auto held) -> asio::awaitable<void> {
    held->close();
    co_return;
  }(holder));
}

// Stands for the test's home folder in a case's command line.
constexpr std::string_view kHomeMark = "@HOME@";

struct CommandCase {
  const char* name;
  const char* arguments;
  int exitCode;
  const char* firstLine;  // how the first line written begins
  const char* alsoSays = nullptr;  // what else it writes, in a line of its own
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* out) {
  *out << c.name;
}

// A single namespace with no peer: the cases that expect no device to be heard depend on that.
class CommandLines : public ::testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }
  Netns _netns{"lines"};
  TemporaryFolder _home;
};

TEST_P(CommandLines, EndWithTheirStatusAndSayWhyFirst) {
  std::ofstream(_home.path() / "a-file") << "x";
  ASSERT_EQ(::mkfifo((_home.path() / "a-fifo").c_str(), 0600), 0);
  const auto withHome = [&](std::string text) {
    for (auto at = text.find(kHomeMark); at != std::string::npos; at = text.find(kHomeMark))
      text.replace(at, kHomeMark.size(), _home.path().string());
    return text;
  };
  const auto arguments = withHome(GetParam().arguments);
  // Standard input is no terminal here.
  const auto result = runIn(_netns, "env -i HOME=" + shellQuote(_home.path().string()) + " " +
                                        shellQuote(SKIFFLINE_ENTRY_POINT) + " " + arguments +
                                        " </dev/null");
  EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.output;
  EXPECT_EQ(result.output.rfind(withHome(GetParam().firstLine), 0), 0u) << result.output;
  EXPECT_EQ(result.output.find(" at /"), std::string::npos) << result.output;
  if (GetParam().alsoSays != nullptr) {
    EXPECT_NE(result.output.find(std::string("\n") + withHome(GetParam().alsoSays) + "\n"),
              std::string::npos)
        << result.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    ::testing::Values(
        CommandCase{"Help", "--help", 0, "Usage: skiffline [COMMAND] [OPTION]..."},
        CommandCase{"ReceiveHelp", "receive --help", 0,
                    "Usage: skiffline receive [--yes] [--once]"},
        CommandCase{"MistypedCommand", "recieve", 2,
                    "skiffline: unknown command 'recieve'; did you mean 'receive'?"},
        CommandCase{"MistypedOption", "receive --onse", 2,
                    "skiffline: unknown option '--onse'; did you mean '--once'?"},
        CommandCase{"ReceiveWithNoTerminal", "receive", 2,
                    "skiffline receive: standard input is not a terminal to ask on; give --yes"},
        CommandCase{"AliasWithAControl", "--headless --alias \"$(printf 'a\\033b')\"", 2,
                    "skiffline: --alias holds control characters"},
        CommandCase{"NotAnAddress", "send --to 300.1.1.1 @HOME@/a-file", 2,
                    "skiffline send: \"300.1.1.1\" is no address"},
        CommandCase{"HostAndPort", "send --to printer:631 @HOME@/a-file", 2,
                    "skiffline send: \"printer:631\" is no address"},
        CommandCase{"NobodyHeard", "send --to Nobody --wait 0 @HOME@/a-file", 2,
                    "skiffline send: no device named \"Nobody\" was heard within 0 s (any case); "
                    "heard: none"},
        CommandCase{"OnlyAFifo", "send --to 10.213.25.9 @HOME@/a-fifo", 1,
                    "skiffline send: cannot send @HOME@/a-fifo: it is a FIFO (named pipe)"},
        CommandCase{"NoDevicesHeard", "devices --wait 0 --json", 0, "[]"},
        CommandCase{"HelpCommand", "help", 0, "Usage: skiffline [COMMAND] [OPTION]...",
                    "  skiffline share [--yes] [--alias NAME] [--verbose] PATH..."},
        CommandCase{"HelpOfACommand", "help send", 0, "Usage: skiffline send --to TARGET"},
        CommandCase{"HelpOfNoCommand", "help recieve", 2,
                    "skiffline: no command 'recieve'; did you mean 'receive'?"},
        CommandCase{"DestinationMissing", "receive --yes --destination @HOME@/gone", 2,
                    "skiffline: --destination '@HOME@/gone' does not exist"},
        CommandCase{"DestinationIsAFile", "receive --yes --destination @HOME@/a-file", 2,
                    "skiffline: --destination '@HOME@/a-file' is not a folder"},
        CommandCase{"SendMissingPath", "send --to 10.213.25.9 @HOME@/gone", 2,
                    "skiffline send: @HOME@/gone does not exist"},
        CommandCase{"ShareMissingPath", "share --yes @HOME@/gone", 2,
                    "skiffline share: @HOME@/gone does not exist"},
        // No route out of the namespace: the system's words, none of the library's.
        CommandCase{"NetworkUnreachable", "send --to 10.213.25.9 @HOME@/a-file", 1,
                    "Connecting to 10.213.25.9 (10.213.25.9:53317)",
                    "skiffline send: Could not reach the device: Network is unreachable; check the "
                    "address, and that the device runs Skiffline on this network with TCP port "
                    "53317 open"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline::test
