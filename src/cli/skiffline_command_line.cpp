#include "cli/skiffline_command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/devices_command.hpp"
#include "cli/doctor_command.hpp"
#include "cli/exit_status.hpp"
#include "cli/headless.hpp"
#include "cli/receive_command.hpp"
#include "cli/send_command.hpp"
#include "cli/settings_command.hpp"
#include "cli/share_command.hpp"
#include "cli/start_choices_text.hpp"
#include "cli/this_device.hpp"
#include "cli/trust_command.hpp"
#include "cli/version.hpp"
#include "cli/window_program.hpp"
#include "client/offered_files.hpp"
#include "store/received_folder.hpp"
#include "util/directories.hpp"
#include "util/log_safe.hpp"

namespace skiffline::cli {
namespace {

namespace fs = std::filesystem;

// The names are constants because each is used twice, in the command table and in the handler that
// looks the option up; the two must agree or the handler would not find what was given.
constexpr std::string_view kDestination = "--destination";
constexpr std::string_view kTo = "--to";
constexpr std::string_view kWait = "--wait";
constexpr std::string_view kHidden = "--hidden";
constexpr std::string_view kText = "--text";
// The --text value that means: read the message from standard input.
constexpr std::string_view kFromStdin = "-";
constexpr std::string_view kAlias = "--alias";
constexpr std::string_view kVerbose = "--verbose";
constexpr std::string_view kYes = "--yes";
constexpr std::string_view kOnce = "--once";
constexpr std::string_view kJson = "--json";

const OptionSpec kAliasOption{
    .name = kAlias,
    .valueName = "NAME",
    .help = "This device's alias for the run (default: a new TAMBLIX-xxxxxx).",
};
const OptionSpec kVerboseOption{
    .name = kVerbose,
    .help = "Also write the log's lines to standard error.",
    .shortName = "-v",
};
const OptionSpec kResultsJsonOption{
    .name = kJson,
    .help = "Write each file and the end as JSON objects, one a line, on standard output.",
};
const OptionSpec kDestinationOption{
    .name = kDestination,
    .valueName = "FOLDER",
    .help = "Save received files into FOLDER (default: the Downloads folder).",
};
// Longer than anyone waits for a device to be heard; it keeps the number sane.
constexpr unsigned kMaxWaitSeconds = 3600;

// The folder given with --destination, resolved (links and all): it must exist, take new
// files, and be none of the folders where a sender's files could take over the account. It is
// not made when missing, as the Downloads folder is: a mistyped path should be noticed, not
// filled.
std::string checkedDestination(const std::string& given, const CommandSpec& command,
                               std::string_view option = kDestination) {
  std::error_code error;
  const auto folder = fs::canonical(given, error);
  const auto named = std::string(option) + " '" + logSafe(given) + "'";
  if (error == std::errc::no_such_file_or_directory)
    throw UsageError(named + " does not exist", &command);
  if (error) throw UsageError(named + " cannot be looked at: " + error.message(), &command);
  if (const auto why = whyNotForReceivedFiles(folder)) throw UsageError(named + " " + *why, &command);
  return folder.string();
}

// The raw argv is passed on, not the parsed options. Parsing has by then refused anything the
// table does not allow.
int openWindow(const ParsedCommand&, const Invocation& invocation) {
  return execWindowProgram(invocation.argv, invocation.err);
}

// --alias NAME, checked; empty when not given.
std::string chosenAlias(const ParsedCommand& parsed) {
  // Not giving the option and giving an empty alias are different: the first returns an empty
  // string without a check, the second goes through whyNotAnAlias like any other value.
  const auto alias = parsed.value(kAlias);
  if (!alias) return {};
  if (const auto why = whyNotAnAlias(*alias); !why.empty())
    throw UsageError(std::string(kAlias) + " " + why, parsed.command);
  return *alias;
}

// --destination FOLDER, checked; none when not given.
std::optional<std::string> givenDestination(const ParsedCommand& parsed) {
  const auto destination = parsed.value(kDestination);
  if (!destination) return std::nullopt;
  return checkedDestination(*destination, *parsed.command);
}

int headless(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto alias = chosenAlias(parsed);
  const auto destination = givenDestination(parsed);
  auto choices = startChoicesReported(invocation.err);
  HeadlessOptions options{.destination = destinationFor(destination, choices, invocation.err),
                          .alias = aliasFor(alias, choices),
                          .declineStrangers = choices.settings.asks(),
                          .identity = std::move(choices.identity),
                          .trusted = choices.trusted};
  return runHeadless(options);
}

int receive(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto alias = chosenAlias(parsed);
  const auto destination = givenDestination(parsed);
  auto choices = startChoicesReported(invocation.err);
  ReceiveCommand command{.yes = parsed.has(kYes),
                         .once = parsed.has(kOnce),
                         .alias = aliasFor(alias, choices),
                         .verbose = parsed.has(kVerbose),
                         .json = parsed.has(kJson),
                         .identity = std::move(choices.identity),
                         .trusted = choices.trusted};
  command.destination = destinationFor(destination, choices, invocation.err);
  return runReceiveCommand(command, invocation.out, invocation.err, processStreams());
}

// --wait SECONDS: a whole number of seconds, 0 to kMaxWaitSeconds.
std::chrono::seconds waitSeconds(const std::string& given, const CommandSpec& command) {
  unsigned seconds = 0;
  const auto* end = given.data() + given.size();
  // from_chars takes neither blanks nor a plus sign, and no minus for an unsigned number. It reads
  // "5s" as 5 and stops at the "s", so `stop` must be the end as well; a number too big for
  // `unsigned` comes back as an error.
  const auto [stop, error] = std::from_chars(given.data(), end, seconds);
  if (given.empty() || error != std::errc{} || stop != end || seconds > kMaxWaitSeconds) {
    throw UsageError(std::string(kWait) + " '" + given + "' is not a number of seconds from 0 to " +
                         std::to_string(kMaxWaitSeconds),
                     &command);
  }
  return std::chrono::seconds(seconds);
}

// The message of --text -: standard input to its end, less one line end (as `echo` and a
// here-document leave one). Read no further than a message may be long.
std::string messageFromStdin() {
  std::string text;
  char piece[4096];
  // With <= rather than <, a message of exactly the limit still gets its line end read, to be
  // dropped below. A longer one comes back longer than the limit instead of cut to fit, by 4096
  // bytes at most.
  while (text.size() <= kMaxTextMessageBytes) {
    const auto n = ::read(STDIN_FILENO, piece, sizeof piece);
    // A read interrupted by a signal is tried again. The end of the input, or any other error,
    // ends the message with what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  if (text.ends_with('\n')) {
    // "hi\r\n" and "hi\n" both become "hi"; "hi\n\n" keeps its first line end, and a "\r" with no
    // "\n" after it stays.
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  return text;
}

int send(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto alias = chosenAlias(parsed);
  auto choices = startChoicesReported(invocation.err);
  SendCommand command{.to = parsed.value(kTo).value_or(""),
                      .paths = parsed.operands,
                      .alias = aliasFor(alias, choices),
                      .verbose = parsed.has(kVerbose),
                      .json = parsed.has(kJson),
                      .identity = std::move(choices.identity)};
  if (const auto wait = parsed.value(kWait)) command.wait = waitSeconds(*wait, *parsed.command);
  if (const auto text = parsed.value(kText)) {
    if (!command.paths.empty())
      throw UsageError("skiffline send takes PATH... or --text, not both", parsed.command);
    command.text = *text == kFromStdin ? messageFromStdin() : *text;
  } else if (command.paths.empty()) {
    throw UsageError("skiffline send needs PATH... or --text MESSAGE", parsed.command);
  }
  return runSendCommand(command, invocation.out, invocation.err, processStreams());
}

int share(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto alias = chosenAlias(parsed);
  auto choices = startChoicesReported(invocation.err);
  const ShareCommand command{.paths = parsed.operands, .yes = parsed.has(kYes),
                             .alias = aliasFor(alias, choices),
                             .verbose = parsed.has(kVerbose),
                             .identity = std::move(choices.identity)};
  return runShareCommand(command, STDIN_FILENO, invocation.out, invocation.err,
                         ::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1);
}

int devices(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto alias = chosenAlias(parsed);
  auto choices = startChoicesReported(invocation.err);
  DevicesCommand command{.json = parsed.has(kJson),
                         .alias = aliasFor(alias, choices),
                         .verbose = parsed.has(kVerbose),
                         .identity = std::move(choices.identity)};
  if (const auto wait = parsed.value(kWait)) command.wait = waitSeconds(*wait, *parsed.command);
  return runDevicesCommand(command, invocation.out, invocation.err);
}

int doctor(const ParsedCommand& parsed, const Invocation& invocation) {
  DoctorCommand command{
      .json = parsed.has(kJson), .alias = chosenAlias(parsed), .verbose = parsed.has(kVerbose)};
  if (const auto wait = parsed.value(kWait)) command.wait = waitSeconds(*wait, *parsed.command);
  return runDoctorCommand(command, invocation.out, invocation.err);
}

std::string helpOf(const CommandSpec& command);
const std::vector<CommandSpec>& commandTable();

// `skiffline help [COMMAND]`: the help --help gives, of the program or of the command named.
int help(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto& commands = commandTable();
  if (parsed.operands.size() > 1)
    throw UsageError("skiffline help takes one COMMAND at most", parsed.command);
  if (parsed.operands.empty()) {
    invocation.out << helpOf(commands.front());
    return kExitOk;
  }
  const auto& wanted = parsed.operands.front();
  std::vector<std::string_view> words;
  for (const auto& command : commands) {
    if (command.selector.empty()) continue;
    const auto word = command.selector.starts_with("--") ? command.selector.substr(2)
                                                         : command.selector;
    if (wanted == command.selector || wanted == word) {
      invocation.out << helpOf(command);
      return kExitOk;
    }
    words.push_back(command.selector);
  }
  const auto near = nearestOf(wanted, words);
  throw UsageError("no command '" + wanted + "'" +
                       (near.empty() ? std::string() : "; did you mean '" + std::string(near) + "'?"),
                   parsed.command);
}

int settings(const ParsedCommand& parsed, const Invocation& invocation) {
  SettingsCommand command;
  const auto& operands = parsed.operands;
  if (operands.size() == 1 || operands.size() > 2)
    throw UsageError("skiffline settings takes no operand, or KEY VALUE", parsed.command);
  if (operands.size() == 2) {
    const auto& key = operands[0];
    const auto& value = operands[1];
    command.key = key;
    if (key == kSettingName) {
      if (const auto why = whyNotAnAlias(value); !why.empty())
        throw UsageError("the name '" + logSafe(value) + "' " + why, parsed.command);
      command.value = value;
    } else if (key == kSettingAsk) {
      if (!onOffValue(value)) throw UsageError("ask is on or off, not '" + logSafe(value) + "'", parsed.command);
      command.value = value;
    } else if (key == kSettingFolder) {
      command.value = checkedDestination(value, *parsed.command, "folder");
    } else {
      throw UsageError("'" + logSafe(key) + "' is not a setting: name, ask or folder",
                       parsed.command);
    }
  }
  return runSettingsCommand(command, storeFolders(), invocation.out, invocation.err);
}

int trust(const ParsedCommand& parsed, const Invocation& invocation) {
  const auto& operands = parsed.operands;
  const bool list = operands.size() == 1 && operands[0] == "list";
  const bool remove = operands.size() == 2 && operands[0] == "remove";
  if (!list && !remove) throw UsageError("skiffline trust takes list, or remove ALIAS", parsed.command);
  return runTrustCommand(operands, storeFolders(), invocation.out, invocation.err);
}

const std::vector<CommandSpec>& commandTable() {
  static const std::vector<CommandSpec> commands{
      {
          .selector = "",
          .summary = "Open the window (the default); with no display, say so and exit with 1.",
          .options = {{
              .name = kHidden,
              .valueName = "",
              .help = "Start with only the tray icon, as at login (the window where no tray is).",
          }},
          .run = openWindow,
      },
      {
          .selector = "--headless",
          .summary = "Receive files with no window, until stopped with SIGTERM or SIGINT.",
          .details =
              "Announces this device on the local network and accepts every file offered, as\n"
              "the window does, and logs to standard error. Stopping cuts the uploads under way\n"
              "and removes their partial files.",
          .options = {kDestinationOption, kAliasOption},
          .run = headless,
      },
      {
          .selector = "receive",
          .summary = "Receive files at this terminal, asking before each offer.",
          .details =
              "Announces this device as --headless does, shows each offer (who, what, how much)\n"
              "and asks \"Accept? [y/N]\" on the terminal, \"Accept? [y/N/t]\" when the sender\n"
              "proves its key (t accepts and trusts it: see skiffline trust); offers of trusted\n"
              "devices are received without asking. Shows each file's progress and where\n"
              "it was saved. What was saved goes to standard output, the rest (questions,\n"
              "progress, errors) to standard error. Needs a terminal on standard input unless\n"
              "--yes is given. Ctrl-C\n"
              "stops: uploads under way are cut and their partial files removed.",
          .options = {{.name = kYes, .help = "Accept every offer without asking.", .shortName = "-y"},
                      {.name = kOnce,
                       .help = "End after the first offer: 0 when every file arrived, else 1."},
                      kDestinationOption,
                      kAliasOption,
                      kResultsJsonOption,
                      kVerboseOption},
          .run = receive,
      },
      {
          .selector = "send",
          .summary = "Send files and folders to a nearby device, then exit.",
          .details =
              "TARGET is an IPv4 address (10.0.0.5, or 10.0.0.5:53318 for another port) or the\n"
              "alias of a device heard on the network (any case; an exact match wins). A folder\n"
              "is sent with everything in it, under its own name. Runs no server and opens no\n"
              "window. Gives up connecting after 10 s. Exits with 0 when every file was sent, 1\n"
              "when some failed, were skipped, could not be read or the device declined, 2 when\n"
              "the command line, a path or the device is wrong, 130 after Ctrl-C, which cancels\n"
              "at once: the receiver removes what it has of the file under way. On a terminal\n"
              "one line shows the whole send (files, bytes, speed, time left); what was sent\n"
              "goes to standard output, a line per file with -v or when it is no terminal.\n"
              "--text sends a message instead: one text file, message.txt, whose preview is\n"
              "the message (at most 1 MiB of UTF-8). A receiver that asks its user first is\n"
              "waited for up to 5 minutes; one that declines makes it exit with 1.",
          .options = {{
                          .name = kTo,
                          .valueName = "TARGET",
                          .help = "The device to send to: an address or an alias.",
                          .required = true,
                      },
                      {
                          .name = kWait,
                          .valueName = "SECONDS",
                          .help = "How long to listen for a device named by its alias (default 5).",
                      },
                      {
                          .name = kText,
                          .valueName = "MESSAGE",
                          .help = "Send MESSAGE as a text message (- reads it from standard input).",
                      },
                      kAliasOption,
                      kResultsJsonOption,
                      kVerboseOption},
          .operands = "PATH...",
          .run = send,
      },
      {
          .selector = "share",
          .summary = "Let the browsers on the network download files and folders, until stopped.",
          .details =
              "Runs like --headless and shares the files (a folder with everything in it, under\n"
              "its own name) with any browser that opens one of the links it prints, also\n"
              "drawn as a QR code. Each browser that asks is shown with its address and\n"
              "software and waits for \"Accept? [y/N]\" on this terminal, unless --yes lets\n"
              "every browser download; with no terminal, --yes is needed. It receives\n"
              "nothing: an offer of files from another device is refused as a busy device\n"
              "refuses it, in one line here. Each download is printed as it ends. Ctrl-C stops\n"
              "sharing and exits with 130, SIGTERM with 0; a wrong path exits with 2.",
          .options = {{
                          .name = kYes,
                          .valueName = "",
                          .help = "Let every browser download without asking.",
                      },
                      kAliasOption,
                      kVerboseOption},
          .operands = "PATH...",
          .minOperands = 1,
          .run = share,
      },
      {
          .selector = "devices",
          .summary = "List the devices heard on the local network, then exit.",
          .details =
              "Announces this device once, asking to be answered, listens for --wait seconds and\n"
              "lists each device heard: alias, address, port, model, type and fingerprint (its\n"
              "first 16 digits; all of it with --json). Runs no server.",
          .options = {{
                          .name = kWait,
                          .valueName = "SECONDS",
                          .help = "How long to listen (default 3).",
                      },
                      {.name = kJson, .help = "Print one JSON array of objects instead of a table."},
                      kAliasOption,
                      kVerboseOption},
          .run = devices,
      },
      {
          .selector = "doctor",
          .summary = "Tell why devices may not find each other, then exit.",
          .details =
              "Prints the interfaces and addresses this device announces on with the broadcast\n"
              "address of each, whether UDP and TCP port 53317 are free (and who holds them,\n"
              "where that can be read), whether a multicast route exists, the devices heard\n"
              "within --wait seconds, whether a firewall is active and whether it lets 53317 in\n"
              "(where its rules can be read), and a verdict. Exits with 0 when nothing stands in\n"
              "the way, 1 otherwise. Runs no server.",
          .options = {{
                          .name = kWait,
                          .valueName = "SECONDS",
                          .help = "How long to listen for devices (default 3).",
                      },
                      {.name = kJson, .help = "Print one JSON object instead of lines."},
                      kAliasOption,
                      kVerboseOption},
          .run = doctor,
      },
      {
          .selector = "help",
          .summary = "Show the help of the program, or of COMMAND, and exit.",
          .operands = "COMMAND",
          .run = help,
      },
      {
          .selector = "settings",
          .summary = "List the settings that stay between runs, or set one: KEY VALUE.",
          .details =
              "name NAME    this device's name, announced from then on by the window,\n"
              "             --headless, receive, share and send (--alias overrides it for one\n"
              "             run); from then on this device also keeps its key pairs, so\n"
              "             devices that know it know it again after a restart.\n"
              "ask on|off   ask before receiving: the window asks, and --headless, which\n"
              "             cannot ask, declines every offer of a device it does not trust.\n"
              "folder PATH  where received files go (default: the Downloads folder).\n"
              "Kept in $XDG_CONFIG_HOME/skiffline/settings.json; the identity in\n"
              "$XDG_DATA_HOME/skiffline/identity.json (mode 0600).",
          .operands = "[KEY VALUE]",
          .run = settings,
      },
      {
          .selector = "trust",
          .summary = "List the devices trusted by their key, or stop trusting one.",
          .details =
              "list          each trusted device: the alias it had, its fingerprint's first digits.\n"
              "remove ALIAS  stop trusting the device(s) that went by ALIAS (any case).\n"
              "A device is trusted by answering t at receive's \"Accept? [y/N/t]\", which only\n"
              "a device that proves its key is offered. Its offers are then received without\n"
              "asking; one that only uses its name is asked about, and said not to be it.",
          .operands = "list | remove ALIAS",
          .minOperands = 1,
          .run = trust,
      },
  };
  return commands;
}

std::string exitStatusText() {
  std::string text = "\nExit status:\n";
  for (const auto& status : kExitStatuses) {
    std::string meaning(status.meaning);
    // A meaning of several lines is indented to its column: two blanks and ten characters of codes
    // make 12. The line break and those 12 blanks are 13 characters, so the search goes on after
    // them; from the same place it would find the same line break forever.
    for (std::size_t at = 0; (at = meaning.find('\n', at)) != std::string::npos; at += 13)
      meaning.replace(at, 1, "\n            ");
    std::string codes(status.codes);
    // Pads the codes to a column of ten characters; longer ones would be cut to fit.
    codes.resize(10, ' ');
    text += "  " + codes + meaning + "\n";
  }
  return text;
}

std::string helpOf(const CommandSpec& command) {
  auto text = helpText(commandTable(), command, kDescription);
  if (command.selector.empty()) text += exitStatusText();
  return text;
}

}  // namespace

std::span<const CommandSpec> skifflineCommands() {
  return commandTable();
}

int runSkiffline(std::span<char* const> argv, std::ostream& out, std::ostream& err) {
  // argv[0] is the program, the last entry the closing null; a parent may give neither name
  // nor arguments.
  std::vector<std::string> args;
  if (argv.size() > 2) args.assign(argv.begin() + 1, argv.end() - 1);
  const auto commands = skifflineCommands();
  try {
    const auto parsed = parseCommandLine(commands, args);
    if (parsed.help) {
      out << helpOf(*parsed.command);
      return 0;
    }
    if (parsed.version) {
      out << kProgramName << " " << version() << "\n";
      return 0;
    }
    return parsed.command->run(parsed, Invocation{.argv = argv, .out = out, .err = err});
  } catch (const UsageError& error) {
    return reportUsageError(err, error);
  }
}

int runSkiffline(int argc, char* argv[]) {
  // One more than argc, to take in the null pointer that the language guarantees at argv[argc];
  // the other overload drops it again.
  return runSkiffline(std::span<char* const>(argv, static_cast<std::size_t>(argc) + 1), std::cout,
                      std::cerr);
}

}  // namespace skiffline::cli
