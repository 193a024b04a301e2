// The entry point `skiffline` as a program: its version, its usage errors, and (where the app
// is built) how it becomes the window program. Every run is in a network namespace of its
// own, should a command line start more than it ought to.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

class EntryPoint : public ::testing::Test {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }

  // Runs `program` with `arguments` to its end; stdout and stderr together.
  CommandResult run(const std::string& arguments, const fs::path& program = SKIFFLINE_ENTRY_POINT) {
    return runIn(_netns, "env -i HOME=" + shellQuote(_home.path().string()) + " " +
                             shellQuote(program.string()) + " " + arguments);
  }

  Netns _netns{"entry"};
  TemporaryFolder _home;
};

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(EntryPoint, PrintsTheVersionOfTheBuild) {
  const auto result = run("--version");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, std::string("skiffline ") + SKIFFLINE_VERSION + "\n");
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// `share` asks about browsers on its terminal: with none (as here) it needs --yes; and it shares
// only what is there. Either way one line, exit 2, nothing started.
TEST_F(EntryPoint, ShareNeedsATerminalOrYesAndPathsThatExist) {
  std::ofstream(_home.path() / "a-file") << "x";
  const auto file = shellQuote((_home.path() / "a-file").string());
  const std::vector<std::pair<std::string, std::string>> cases{
      {"share " + file, "skiffline share: no terminal to ask on"},
      {"share --yes /nonexistent/file", "skiffline share: /nonexistent/file does not exist"},
  };
  for (const auto& [arguments, reason] : cases) {
    SCOPED_TRACE(arguments);
    const auto result = run(arguments + " </dev/null");
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_EQ(result.output.rfind(reason, 0), 0u) << result.output;
    EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
  }
}

// Stands for the test's home folder in the arguments of a case.
constexpr std::string_view kHomeMark = "@HOME@";

struct UsageCase {
  const char* name;
  const char* arguments;
  const char* reason;  // found in the one line written
};

void PrintTo(const UsageCase& c, std::ostream* out) {
  *out << c.name;
}

class EntryPointUsage : public EntryPoint, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(EntryPointUsage, EndsWithTwoAndOneLineSayingWhy) {
  std::ofstream(_home.path() / "a-file") << "x";
  // Where a sender's file would be a login key, a program run at login or a setting of the
  // daemon; and links that lead there or to the home folder itself.
  fs::create_directories(_home.path() / ".ssh");
  fs::create_directories(_home.path() / ".config/systemd/user/skiffline.service.d");
  fs::create_directories(_home.path() / "Downloads");
  fs::create_directory_symlink(_home.path() / ".ssh", _home.path() / "Downloads/keys");
  fs::create_directory_symlink(_home.path(), _home.path() / "Downloads/home");
  const auto withHome = [&](std::string text) {
    if (const auto at = text.find(kHomeMark); at != std::string::npos)
      text.replace(at, kHomeMark.size(), _home.path().string());
    return text;
  };
  const auto reason = withHome(GetParam().reason);
  const auto result = run(withHome(GetParam().arguments));
  EXPECT_EQ(result.exitCode, 2) << result.output;
  EXPECT_EQ(result.output.rfind("skiffline: ", 0), 0u) << result.output;
  EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
  EXPECT_NE(result.output.find(reason), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPointUsage,
    ::testing::Values(
        UsageCase{"UnknownOption", "--bogus", "unknown option '--bogus'"},
        UsageCase{"DestinationMissing", "--headless --destination /nonexistent/folder",
                  "'/nonexistent/folder' does not exist"},
        UsageCase{"DestinationIsAFile", "--headless --destination @HOME@/a-file",
                  "a-file' is not a folder"},
        UsageCase{"DestinationIsHome", "--headless --destination @HOME@",
                  "is the home folder: received files need a folder of their own"},
        UsageCase{"DestinationIsHomeWithASlash", "--headless --destination @HOME@/",
                  "is the home folder"},
        UsageCase{"DestinationIsHomeByDots", "--headless --destination @HOME@/Downloads/..",
                  "is the home folder"},
        UsageCase{"DestinationLinksToHome", "--headless --destination @HOME@/Downloads/home",
                  "is the home folder"},
        UsageCase{"DestinationHoldsHome", "--headless --destination @HOME@/..",
                  "holds the home folder @HOME@:"},
        UsageCase{"DestinationIsTheRoot", "--headless --destination /",
                  "holds the home folder @HOME@:"},
        UsageCase{"DestinationIsAHiddenFolder", "--headless --destination @HOME@/.ssh",
                  "is inside the hidden folder @HOME@/.ssh:"},
        UsageCase{"DestinationIsDeepInAHiddenFolder",
                  "--headless --destination "
                  "@HOME@/.config/systemd/user/skiffline.service.d",
                  "is inside the hidden folder @HOME@/.config:"},
        UsageCase{"DestinationLinksIntoAHiddenFolder",
                  "--headless --destination @HOME@/Downloads/keys",
                  "is inside the hidden folder @HOME@/.ssh:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryPoint, SaysWhenTheWindowProgramIsMissing) {
  const auto alone = _home.path() / "bin" / "skiffline";
  fs::create_directories(alone.parent_path());
  fs::copy_file(SKIFFLINE_ENTRY_POINT, alone);
  const auto result = run("", alone);
  EXPECT_EQ(result.exitCode, 127) << result.output;
  EXPECT_NE(result.output.find("the window program is missing"), std::string::npos)
      << result.output;
}

#ifdef SKIFFLINE_WINDOW_BINARY
// The same process, with the same arguments, runs the window program.
TEST_F(EntryPoint, WithNoCommandBecomesTheWindowProgram) {
  ProgramInNetns program(_netns, SKIFFLINE_ENTRY_POINT, {}, _home.path(),
                         offscreenWindowSettings(_home.path()));
  EXPECT_TRUE(eventually([&] { return program.executable() == fs::path(SKIFFLINE_WINDOW_BINARY); },
                         kProcessPatience))
      << program.executable() << "\n"
      << program.output();
  EXPECT_EQ(readFile(fs::path("/proc") / std::to_string(program.pid()) / "cmdline"),
            std::string(SKIFFLINE_ENTRY_POINT) + '\0');
  waitForServer(_netns, "127.0.0.1");
}

// Rather than Qt's abort and its core dump: one line, pointing to what runs without a display.
TEST_F(EntryPoint, WithNoDisplaySaysSoInOneLineAndEndsWithOne) {
  const auto result = run("");
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_EQ(result.output.rfind("skiffline: no display", 0), 0u) << result.output;
  EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
  EXPECT_NE(result.output.find("'skiffline --headless' runs without one"), std::string::npos)
      << result.output;
}
#endif

}  // namespace
}  // namespace skiffline::test
