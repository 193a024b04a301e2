#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A small command line: a table of commands, each chosen by a word ("send") or a flag
// ("--headless"), with its own options and operands. Every command line is parsed here, in
// one place, against that table; whatever is wrong with it becomes one UsageError.
namespace skiffline::cli {

// What the program is called in help and error messages, whatever path started it.
inline constexpr std::string_view kProgramName = "skiffline";
// The exit status of a command line that could not be understood.
inline constexpr int kUsageExitCode = 2;

// One option: "--name", or "--name VALUE" (also "--name=VALUE") when it takes a value.
struct OptionSpec {
  std::string_view name;         // "--destination"
  std::string_view valueName{};  // "FOLDER"; empty for an option without a value
  std::string_view help{};       // one line
  bool repeatable = false;     // may be given more than once
  bool required = false;       // the command cannot run without it
  std::string_view shortName{};  // "-v"; empty for none
};

struct ParsedCommand;

// What a command needs of the process it runs in.
struct Invocation {
  std::span<char* const> argv;  // as main got it, argv[argc] (null) included
  std::ostream& out;
  std::ostream& err;
};

struct CommandSpec {
  // How the command is chosen: a word that must come first ("send"), a flag that may come
  // anywhere ("--headless"), or empty for the command run when no other is chosen.
  std::string_view selector;
  std::string_view summary;    // one line: what it does
  std::string_view details{};  // more for its own help; may span lines
  std::vector<OptionSpec> options{};
  // The operands it takes, as the help shows them ("PATH..."); empty when it takes none.
  std::string_view operands{};
  std::size_t minOperands = 0;
  // Runs the command; gives the exit status. It may throw UsageError for a value that does
  // not do (a folder that is not there).
  std::function<int(const ParsedCommand&, const Invocation&)> run{};
};

// A command line that cannot be understood; what() is one line saying why. `command` is the
// one whose help the message points to (none: the program's).
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& reason, const CommandSpec* command = nullptr)
      : std::runtime_error(reason), _command(command) {}
  const CommandSpec* command() const { return _command; }

 private:
  const CommandSpec* _command;
};

struct ParsedCommand {
  const CommandSpec* command = nullptr;
  bool help = false;
  bool version = false;
  // Every option given, by name, with its values in the order given ("" for one without).
  std::map<std::string, std::vector<std::string>, std::less<>> options{};
  std::vector<std::string> operands{};

  bool has(std::string_view option) const { return options.find(option) != options.end(); }
  // The value of an option given once; none when it was not given.
  std::optional<std::string> value(std::string_view option) const;
};

// Parses `args` (the command line without the program's name) against `commands`, which has
// exactly one entry with an empty selector. --help (-h) and --version belong to every
// command. Throws UsageError.
ParsedCommand parseCommandLine(std::span<const CommandSpec> commands,
                               std::span<const std::string> args);

// The help of `command`; for the command with no selector, the help of the whole program,
// with the usage of every command.
std::string helpText(std::span<const CommandSpec> commands, const CommandSpec& command,
                     std::string_view description);

// The entry of `candidates` nearest to a mistyped `word`, when it is near enough to be meant
// (two edits at most, and fewer than the word's length); empty otherwise.
std::string_view nearestOf(std::string_view word, std::span<const std::string_view> candidates);

// The one way a usage error is reported: one line on `err`, and the exit status to end with.
int reportUsageError(std::ostream& err, const UsageError& error);

}  // namespace skiffline::cli
