// The command line, parsed without running anything: skiffline's own table, and a table with a
// word command taking operands, the shape a later command such as `send` has.

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "cli/skiffline_command_line.hpp"

namespace skiffline::cli {
namespace {

// One command line and its expected result. Cases written without field names rely on the order of
// the fields, so a new field belongs at the end or those cases change meaning. The defaults
// describe a bare `skiffline`: the empty selector, no flags and no destination.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // What it parses to, when it parses.
  std::string_view command = "";
  bool help = false;
  bool version = false;
  // nullopt means that the option was not given, which is different from an empty value.
  std::optional<std::string> destination = std::nullopt;
  // Otherwise the reason of the usage error.
  const char* error = nullptr;
};

// Holds no state; it exists to tie the cases below to the test.
class SkifflineCommandLine : public ::testing::TestWithParam<ParseCase> {};

// A case with `error` set must throw, and its other expectations are then ignored. Otherwise all
// four results are compared, including those the case leaves at their defaults, so a flag set by
// mistake is noticed too.
TEST_P(SkifflineCommandLine, ParsesToTheCommandOrSaysWhatIsWrong) {
  const auto& c = GetParam();
  if (c.error != nullptr) {
    // Written out instead of using EXPECT_THROW because the message has to be compared as well. An
    // exception of another type is not caught here and fails the test.
    try {
      parseCommandLine(skifflineCommands(), c.args);
      FAIL() << "parsed, but should have failed with: " << c.error;
    } catch (const UsageError& error) {
      // One side is made a std::string so that the texts are compared; two char pointers would be
      // compared by address.
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    return;
  }
  const auto parsed = parseCommandLine(skifflineCommands(), c.args);
  EXPECT_EQ(parsed.command->selector, c.command);
  EXPECT_EQ(parsed.help, c.help);
  EXPECT_EQ(parsed.version, c.version);
  // Also asked when the line has no such option, so value() must then return nullopt rather than
  // fail.
  EXPECT_EQ(parsed.value("--destination"), c.destination);
}

// The error texts are compared whole, so a change of wording in the parser has to be made here
// too. Some cases fix less obvious rules: an option may stand before the command it belongs to, a
// value may start with a dash, and "--destination=" counts as having no value.
// ReceiveWithShortOptions checks just the command and the destination; its other options merely
// have to parse. The names returned by the lambda at the end must be unique and made of letters
// and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkifflineCommandLine,
    ::testing::Values(
        ParseCase{"NothingOpensTheWindow", {}},
        ParseCase{"Version", {"--version"}, "", false, true},
        ParseCase{"Help", {"--help"}, "", true}, ParseCase{"ShortHelp", {"-h"}, "", true},
        ParseCase{"Headless", {"--headless"}, "--headless"},
        ParseCase{"HeadlessHelp", {"--headless", "--help"}, "--headless", true},
        ParseCase{"Destination",
                  {"--headless", "--destination", "/srv/in"},
                  "--headless",
                  false,
                  false,
                  "/srv/in"},
        ParseCase{"DestinationAttached",
                  {"--headless", "--destination=/srv/in"},
                  "--headless",
                  false,
                  false,
                  "/srv/in"},
        ParseCase{"HeadlessAfterItsOption",
                  {"--destination", "/srv/in", "--headless"},
                  "--headless",
                  false,
                  false,
                  "/srv/in"},
        ParseCase{"DestinationStartingWithADash",
                  {"--headless", "--destination", "-in"},
                  "--headless",
                  false,
                  false,
                  "-in"},
        ParseCase{
            .name = "UnknownOption", .args = {"--bogus"}, .error = "unknown option '--bogus'"},
        ParseCase{.name = "UnknownShortOption", .args = {"-x"}, .error = "unknown option '-x'"},
        ParseCase{.name = "UnknownOptionWithValue",
                  .args = {"--headless", "--bogus=1"},
                  .error = "unknown option '--bogus'"},
        ParseCase{.name = "UnknownCommand", .args = {"frob"}, .error = "unknown command 'frob'"},
        ParseCase{.name = "MistypedCommand",
                  .args = {"sned"},
                  .error = "unknown command 'sned'; did you mean 'send'?"},
        ParseCase{.name = "MistypedOption",
                  .args = {"receive", "--destiantion", "/srv/in"},
                  .error = "unknown option '--destiantion'; did you mean '--destination'?"},
        ParseCase{.name = "ReceiveWithShortOptions",
                  .args = {"receive", "-y", "--once", "-v", "--destination", "/srv/in"},
                  .command = "receive",
                  .destination = "/srv/in"},
        ParseCase{.name = "Devices", .args = {"devices", "--json"}, .command = "devices"},
        ParseCase{.name = "Operand",
                  .args = {"--headless", "extra"},
                  .error = "unexpected argument 'extra'"},
        ParseCase{.name = "OperandAfterEndOfOptions",
                  .args = {"--headless", "--", "--help"},
                  .error = "unexpected argument '--help'"},
        ParseCase{.name = "Send", .args = {"send", "--to", "10.0.0.5", "a.txt"}, .command = "send"},
        ParseCase{.name = "SendHelp", .args = {"send", "--help"}, .command = "send", .help = true},
        ParseCase{.name = "SendWithoutTarget",
                  .args = {"send", "a.txt"},
                  .error = "skiffline send needs --to TARGET"},
        // Whether a message or paths are given is the command's own check (see SkifflineRun).
        ParseCase{.name = "SendAText", .args = {"send", "--to", "10.0.0.5", "--text", "hi"},
                  .command = "send"},
        ParseCase{.name = "SendWithDestination",
                  .args = {"send", "--to", "peer", "--destination", "/srv", "a"},
                  .error = "option '--destination' belongs to 'skiffline --headless'"},
        ParseCase{.name = "DestinationWithoutHeadless",
                  .args = {"--destination", "/srv/in"},
                  .error = "option '--destination' belongs to 'skiffline --headless'"},
        ParseCase{.name = "DestinationWithoutValue",
                  .args = {"--headless", "--destination"},
                  .error = "option '--destination' needs a value (FOLDER)"},
        ParseCase{.name = "DestinationEmpty",
                  .args = {"--headless", "--destination="},
                  .error = "option '--destination' needs a value (FOLDER)"},
        ParseCase{.name = "DestinationTwice",
                  .args = {"--headless", "--destination", "/a", "--destination", "/b"},
                  .error = "option '--destination' given twice"},
        ParseCase{.name = "HeadlessTwice",
                  .args = {"--headless", "--headless"},
                  .error = "'--headless' given twice"},
        ParseCase{.name = "VersionWithValue",
                  .args = {"--version=2"},
                  .error = "option '--version' takes no value"},
        ParseCase{.name = "HeadlessWithValue",
                  .args = {"--headless=1"},
                  .error = "option '--headless' takes no value"}),
    [](const auto& info) { return std::string(info.param.name); });

// A table like skiffline's with a word command that has operands and a repeatable option.
std::vector<CommandSpec> tableWithAWordCommand() {
  // The order matters: the help test takes table[0] as the program itself and table[2] as `send`.
  // Unlike in skiffline's own table, "--to" is not mandatory here, so `send` without anything
  // complains about the missing PATH and not about the target. That complaint comes from
  // minOperands, while `operands` is the text shown for them.
  return {
      {.selector = "", .summary = "Open the window."},
      {.selector = "--headless",
       .summary = "No window.",
       .options = {{.name = "--destination", .valueName = "FOLDER", .help = "Where."}}},
      {.selector = "send",
       .summary = "Send files.",
       .options = {{.name = "--to", .valueName = "TARGET", .help = "To whom."},
                   {.name = "--note", .valueName = "TEXT", .help = "Said.", .repeatable = true}},
       .operands = "PATH...",
       .minOperands = 1},
  };
}

TEST(CommandLine, WordCommandTakesItsOptionsAndOperandsInAnyOrder) {
  const auto table = tableWithAWordCommand();
  // The operand "a.txt" comes before the options, and "--" ends the options, so the three words
  // after it are operands even though two of them look like options.
  const std::vector<std::string> args{"send", "a.txt",   "--to",   "peer", "--note=1",
                                      "--",   "--b.txt", "--note", "2"};
  const auto parsed = parseCommandLine(table, args);
  EXPECT_EQ(parsed.command->selector, "send");
  EXPECT_EQ(parsed.value("--to"), "peer");
  // Just "1" is collected: the second "--note" stands after "--" and is no option there. A
  // repeatable option yields a list even for one value.
  EXPECT_EQ(parsed.options.at("--note"), (std::vector<std::string>{"1"}));
  // Operands keep the order of the command line, and the "--" itself is not among them.
  EXPECT_EQ(parsed.operands, (std::vector<std::string>{"a.txt", "--b.txt", "--note", "2"}));
}

// A failing command line, its message, and the selector of the command the error carries.
struct ErrorCase {
  std::vector<std::string> args;
  const char* error;
  std::string_view hintedCommand = "send";  // whose help the message points to
};

// Besides the message, the error must name the command whose help the user is pointed to.
TEST(CommandLine, WordCommandSaysWhatIsWrong) {
  const auto table = tableWithAWordCommand();
  // The position of a command decides the message. After `send`, "--headless" is recognised as a
  // second command and reported as a conflict; after "--headless", the word "send" is just an
  // operand that this command does not take, and the hint goes to "--headless". In the second case
  // "peer" is used up as the value of "--to", so no PATH remains.
  const ErrorCase cases[] = {
      {{"send"}, "skiffline send needs PATH..."},
      {{"send", "--to", "peer"}, "skiffline send needs PATH..."},
      {{"send", "a", "--headless"},
       "'skiffline --headless' cannot be combined with 'skiffline send'"},
      {{"--headless", "send"}, "unexpected argument 'send'", "--headless"},
      {{"send", "--destination", "x", "a"},
       "option '--destination' belongs to 'skiffline --headless'"},
      {{"send", "--to", "a", "--to", "b", "f"}, "option '--to' given twice"},
  };
  for (const auto& c : cases) {
    try {
      parseCommandLine(table, c.args);
      // ADD_FAILURE lets the loop go on, so one bad case does not hide the others. The arguments
      // are printed because these cases have no names.
      ADD_FAILURE() << "parsed: " << ::testing::PrintToString(c.args);
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), c.error) << ::testing::PrintToString(c.args);
      // Fatal on purpose: the next line dereferences the pointer.
      ASSERT_NE(error.command(), nullptr);
      EXPECT_EQ(error.command()->selector, c.hintedCommand) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(CommandLine, HelpNeedsNoOperands) {
  const auto table = tableWithAWordCommand();
  const std::vector<std::string> args{"send", "--help"};
  // The same `send` without "--help" is an error in the test above, as the table asks for at least
  // one operand. Asking for help has to win over that check.
  EXPECT_TRUE(parseCommandLine(table, args).help);
}

TEST(CommandLine, ProgramHelpShowsEveryCommandAndCommandHelpItsOptions) {
  const auto table = tableWithAWordCommand();
  // The entry with the empty selector gives the help of the whole program, with the description
  // passed in and a line for each command.
  const auto program = helpText(table, table[0], "Does things.");
  EXPECT_NE(program.find("Does things."), std::string::npos) << program;
  EXPECT_NE(program.find("skiffline --headless [--destination FOLDER]"), std::string::npos)
      << program;
  // Options appear in brackets, and a repeatable one has "..." after its bracket. The operands
  // follow as written in the table.
  EXPECT_NE(program.find("skiffline send [--to TARGET] [--note TEXT]... PATH..."),
            std::string::npos)
      << program;
  EXPECT_NE(program.find("--version"), std::string::npos) << program;

  const auto send = helpText(table, table[2], "Does things.");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this line.
  EXPECT_EQ(send.rfind("Usage: skiffline send [--to TARGET] [--note TEXT]... PATH...\n", 0), 0u)
      << send;
  // The spaces are part of the expectation: they hold the help texts in one column, so a change of
  // its width shows up here.
  EXPECT_NE(send.find("  --to TARGET           To whom.\n"), std::string::npos) << send;
  // The program's description belongs to the program's help and must not leak into that of a
  // command.
  EXPECT_EQ(send.find("Does things."), std::string::npos) << send;
}

// Only command lines that fail to parse, or ask for help or the version, run here: nothing of
// them starts the core.
struct RunCase {
  // Starts with the program name, as main's argv does; the cases further up leave it out.
  std::vector<const char*> argv;
  int status;
  const char* out;  // what stdout starts with
  // Compared whole, so "" demands that nothing is written there.
  const char* err;  // all of stderr
};

// The program's help lists every command, and says what it does with each of them; `help`
// prints the same.
TEST(SkifflineRun, HelpListsEveryCommandAndTheExitStatuses) {
  for (const char* asked : {"--help", "help"}) {
    std::vector<char*> args{const_cast<char*>("skiffline"), const_cast<char*>(asked), nullptr};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(runSkiffline(args, out, err), 0);
    const auto help = out.str();
    for (const char* usage : {"  skiffline [--hidden]", "  skiffline --headless ",
                              "  skiffline receive ", "  skiffline send --to TARGET ",
                              "  skiffline share ", "  skiffline devices ",
                              "  skiffline help [COMMAND]"})
      EXPECT_NE(help.find(usage), std::string::npos) << usage << " missing:\n" << help;
    EXPECT_NE(help.find("sends them files"), std::string::npos) << help;
    EXPECT_NE(help.find("shares files"), std::string::npos) << help;
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  126, 127 ", "\n  130 "})
      EXPECT_NE(help.find(code), std::string::npos) << code << " missing:\n" << help;
    EXPECT_EQ(err.str(), "");
  }
}

TEST(SkifflineRun, AnswersHelpAndVersionAndReportsUsageErrorsOnOneLine) {
  const RunCase cases[] = {
      {{"skiffline", "--version"}, 0, "skiffline ", ""},
      {{"skiffline", "--help"}, 0, "Usage: skiffline [COMMAND] [OPTION]...\n", ""},
      {{"skiffline", "--headless", "-h"},
       0,
       "Usage: skiffline --headless [--destination FOLDER]",
       ""},
      {{"skiffline", "send", "--help"},
       0,
       "Usage: skiffline send --to TARGET [--wait SECONDS] [--text MESSAGE] [--alias NAME] "
       "[--json] [--verbose] [PATH...]\n",
       ""},
      {{"skiffline", "help"}, 0, "Usage: skiffline [COMMAND] [OPTION]...\n", ""},
      {{"skiffline", "help", "receive"}, 0, "Usage: skiffline receive [--yes] [--once]", ""},
      {{"skiffline", "help", "headless"}, 0, "Usage: skiffline --headless [--destination", ""},
      {{"skiffline", "help", "sned"},
       kUsageExitCode,
       "",
       "skiffline: no command 'sned'; did you mean 'send'? (see 'skiffline help --help')\n"},
      {{"skiffline", "help", "send", "share"},
       kUsageExitCode,
       "",
       "skiffline: skiffline help takes one COMMAND at most (see 'skiffline help --help')\n"},
      {{"skiffline", "send", "--to", "peer"},
       kUsageExitCode,
       "",
       "skiffline: skiffline send needs PATH... or --text MESSAGE (see 'skiffline send "
       "--help')\n"},
      {{"skiffline", "send", "--to", "peer", "--text", "hi", "a.txt"},
       kUsageExitCode,
       "",
       "skiffline: skiffline send takes PATH... or --text, not both (see 'skiffline send "
       "--help')\n"},
      {{"skiffline", "send", "--to", "peer", "--wait", "soon", "a.txt"},
       kUsageExitCode,
       "",
       "skiffline: --wait 'soon' is not a number of seconds from 0 to 3600 (see 'skiffline send "
       "--help')\n"},
      {{"skiffline", "--bogus"},
       kUsageExitCode,
       "",
       "skiffline: unknown option '--bogus' (see 'skiffline --help')\n"},
      {{"skiffline", "--headless", "--destination"},
       kUsageExitCode,
       "",
       "skiffline: option '--destination' needs a value (FOLDER) (see 'skiffline --headless "
       "--help')\n"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* arg : c.argv) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(runSkiffline(argv, out, err), c.status) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(out.str().rfind(c.out, 0), 0u) << out.str();
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace skiffline::cli
