#include "cli/command_line.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "util/gcc12_string_warnings.hpp"

namespace skiffline::cli {
namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kShortHelp = "-h";
constexpr std::string_view kVersion = "--version";
constexpr std::string_view kEndOfOptions = "--";
constexpr std::string_view kHelpLine = "Show this help and exit.";
constexpr std::string_view kVersionLine = "Show the version and exit.";
// Option names are padded to this width in the help, so their explanations line up.
constexpr std::size_t kOptionColumn = 24;

bool isFlag(std::string_view text) {
  // A lone "-" counts as an operand. "--" does pass as a flag, so parse() has to test for it
  // first.
  return text.size() > 1 && text.front() == '-';
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// "skiffline --headless": how the command is started.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::string invocationOf(const CommandSpec& command) {
  std::string text(kProgramName);
  if (!command.selector.empty()) text += " " + std::string(command.selector);
  return text;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

const CommandSpec& defaultCommand(std::span<const CommandSpec> commands) {
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [](const CommandSpec& c) { return c.selector.empty(); });
  // A table without a default command is a programming mistake, not the user's, hence no
  // UsageError.
  if (found == commands.end()) throw std::logic_error("no command without a selector");
  return *found;
}

const OptionSpec* findOption(const CommandSpec& command, std::string_view name) {
  const auto found = std::find_if(command.options.begin(), command.options.end(), [&](const OptionSpec& o) {
    return o.name == name || (!o.shortName.empty() && o.shortName == name);
  });
  return found == command.options.end() ? nullptr : &*found;
}

// A word selector must come first; a flag selector may come anywhere before "--". The
// selector is taken out of `args`.
const CommandSpec& chooseCommand(std::span<const CommandSpec> commands,
                                 std::vector<std::string>& args) {
  // Word selectors are compared with the first argument only, so "send" further along stays an
  // ordinary argument.
  for (const auto& command : commands) {
    if (!args.empty() && !command.selector.empty() && !isFlag(command.selector) &&
        args.front() == command.selector) {
      args.erase(args.begin());
      return command;
    }
  }
  // The earliest argument that is a flag selector decides, whatever the order of the table. Only
  // that one is removed; a second selector stays in `args` for Parser::builtIn() to refuse.
  for (auto arg = args.begin(); arg != args.end() && *arg != kEndOfOptions; ++arg) {
    for (const auto& command : commands) {
      if (isFlag(command.selector) && *arg == command.selector) {
        // Erasing invalidates `arg`, so the search has to end here. The returned reference points
        // into the table and is not affected.
        args.erase(arg);
        return command;
      }
    }
  }
  return defaultCommand(commands);
}

// "--to TARGET", "--force"
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::string optionUsage(const OptionSpec& option) {
  std::string text(option.name);
  if (!option.valueName.empty()) text += " " + std::string(option.valueName);
  return text;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// Edits (insert, delete, replace) that turn one word into the other.
std::size_t editDistance(std::string_view from, std::string_view to) {
  // One row of the usual distance table is enough. Before each pass row[j] holds the edits from
  // the first i - 1 letters of `from` to the first j of `to`, and the pass rewrites it for i
  // letters. "sned" to "send" gives 2, since swapped letters count as two edits.
  std::vector<std::size_t> row(to.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const auto replaced = diagonal + (from[i - 1] == to[j - 1] ? 0 : 1);
      // The old row[j] is saved before it is overwritten: the next column needs it as its
      // upper-left neighbour.
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, replaced});
    }
  }
  return row.back();
}

// "; did you mean 'receive'?", or nothing.
std::string didYouMean(std::string_view word, std::span<const std::string_view> candidates) {
  const auto nearest = nearestOf(word, candidates);
  return nearest.empty() ? std::string() : "; did you mean " + quoted(nearest) + "?";
}

// Reads one command line and is used once, as parse() moves the result out. `_next` is the index
// of the first argument not yet read; option() moves it on when it takes the following argument as
// a value.
class Parser {
 public:
  Parser(std::span<const CommandSpec> commands, std::vector<std::string> args)
      : _commands(commands), _args(std::move(args)), _parsed{&chooseCommand(_commands, _args)} {}

  ParsedCommand parse() {
    bool optionsEnded = false;
    // The loop header does not advance `_next`, because an option may use up one argument or two.
    for (_next = 0; _next < _args.size();) {
      const std::string& arg = _args[_next++];
      // Just the first "--" is dropped. Whatever follows is an operand, even a second "--" or text
      // that starts with a dash.
      if (!optionsEnded && arg == kEndOfOptions) {
        optionsEnded = true;
      } else if (!optionsEnded && isFlag(arg)) {
        option(arg);
      } else {
        operand(arg);
      }
    }
    const auto& command = *_parsed.command;
    // With --help or --version the command will not run, so missing operands and options are let
    // pass. Mistakes found during the walk above are still reported.
    if (!_parsed.help && !_parsed.version && _parsed.operands.size() < command.minOperands) {
      fail(invocationOf(command) + " needs " + std::string(command.operands));
    }
    for (const auto& option : command.options) {
      if (option.required && !_parsed.help && !_parsed.version && !_parsed.has(option.name)) {
        fail(invocationOf(command) + " needs " + optionUsage(option));
      }
    }
    return std::move(_parsed);
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    // A null command makes the message point to the program's help, since the default command has
    // no selector to ask with.
    throw UsageError(reason, _parsed.command->selector.empty() ? nullptr : _parsed.command);
  }

  void option(std::string_view arg) {
    // The split is at the first '=', so "--to=a=b" gives the name "--to" and the value "a=b".
    const auto equals = arg.find('=');
    const bool attached = equals != std::string_view::npos;
    const std::string_view name = arg.substr(0, equals);
    const auto* declared = findOption(*_parsed.command, name);
    // The command's own options are looked up first, so one that it declares itself takes
    // precedence over a built-in of the same name.
    if (declared == nullptr) return builtIn(name, attached);
    // Values are stored under the long name, so the short and long forms count as the same option
    // when repeats are checked.
    auto& values = _parsed.options[std::string(declared->name)];
    if (!values.empty() && !declared->repeatable) fail("option " + quoted(name) + " given twice");
    if (declared->valueName.empty()) {
      if (attached) fail("option " + quoted(name) + " takes no value");
      // The empty string marks the option as given; without it the check above would miss a second
      // use.
      values.emplace_back();
      return;
    }
    std::string value;
    if (attached) {
      value = arg.substr(equals + 1);
    } else if (_next < _args.size()) {
      // The next argument is taken whatever it looks like, even if it starts with a dash.
      value = _args[_next++];
    }
    // Catches "--to=", an empty argument and an option at the very end of the line alike.
    if (value.empty()) {
      fail("option " + quoted(name) + " needs a value (" + std::string(declared->valueName) + ")");
    }
    values.push_back(std::move(value));
  }

  // The options every command has, and the helpful errors for those it does not.
  void builtIn(std::string_view name, bool valueAttached) {
    const bool help = name == kHelp || name == kShortHelp;
    // A command's flag ("--headless=1") is a flag like the others.
    if ((help || name == kVersion || commandWithFlag(name) != nullptr) && valueAttached) {
      fail("option " + quoted(name) + " takes no value");
    } else if (help) {
      _parsed.help = true;
    } else if (name == kVersion) {
      _parsed.version = true;
    } else if (name == _parsed.command->selector) {
      // The selector that chose the command is already out of the arguments, so meeting it here
      // means it was repeated.
      fail(quoted(name) + " given twice");
    } else if (const auto* other = commandWithFlag(name)) {
      // Reached by "send --headless", for example: the word chose the command and the flag was
      // left behind.
      fail(quoted(invocationOf(*other)) + " cannot be combined with " +
           quoted(invocationOf(*_parsed.command)));
    } else if (const auto* owner = commandWithOption(name)) {
      fail("option " + quoted(name) + " belongs to " + quoted(invocationOf(*owner)));
    } else {
      std::vector<std::string_view> known;
      for (const auto& option : _parsed.command->options) known.push_back(option.name);
      fail("unknown option " + quoted(name) + didYouMean(name, known));
    }
  }

  void operand(const std::string& arg) {
    const auto& command = *_parsed.command;
    if (command.operands.empty()) {
      // With `_next` at 1 this is the very first argument, most likely a mistyped command: "sned"
      // gets the hint "send" if the table has that word. Later stray arguments get the plain
      // message below.
      if (command.selector.empty() && _parsed.operands.empty() && _next == 1) {
        std::vector<std::string_view> words;
        for (const auto& each : _commands)
          if (!each.selector.empty() && !isFlag(each.selector)) words.push_back(each.selector);
        fail("unknown command " + quoted(arg) + didYouMean(arg, words));
      }
      fail("unexpected argument " + quoted(arg));
    }
    _parsed.operands.push_back(arg);
  }

  const CommandSpec* commandWithFlag(std::string_view name) const {
    for (const auto& command : _commands)
      if (isFlag(command.selector) && command.selector == name) return &command;
    return nullptr;
  }

  const CommandSpec* commandWithOption(std::string_view name) const {
    for (const auto& command : _commands)
      if (findOption(command, name) != nullptr) return &command;
    return nullptr;
  }

  // The order of these members matters: _parsed is initialised by chooseCommand(), which reads
  // _commands and edits _args, so both must be declared before it.
  std::span<const CommandSpec> _commands;
  std::vector<std::string> _args;
  ParsedCommand _parsed;
  std::size_t _next = 0;
};

// "skiffline --headless [--destination FOLDER]", "skiffline send --to TARGET ... PATH..."
std::string synopsisOf(const CommandSpec& command) {
  std::string text = invocationOf(command);
  for (const auto& option : command.options) {
    const auto usage = optionUsage(option);
    // Required options stand bare and the others in brackets; the dots of a repeatable one come
    // after the bracket, as in "[--name VALUE]...".
    text += " " + (option.required ? usage : "[" + usage + "]");
    if (option.repeatable) text += "...";
  }
  if (!command.operands.empty()) {
    const std::string operands(command.operands);
    text += command.minOperands > 0 ? " " + operands : " [" + operands + "]";
  }
  return text;
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
void writeOption(std::ostream& out, std::string_view name, std::string_view valueName,
                 std::string_view help) {
  std::string left = "  " + std::string(name);
  if (!valueName.empty()) left += " " + std::string(valueName);
  left.resize(std::max(kOptionColumn, left.size() + 2), ' ');
  out << left << help << "\n";
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

void writeOptions(std::ostream& out, const CommandSpec& command) {
  for (const auto& option : command.options) {
    const auto name = option.shortName.empty()
                          ? std::string(option.name)
                          : std::string(option.shortName) + ", " + std::string(option.name);
    writeOption(out, name, option.valueName, option.help);
  }
}

}  // namespace

std::string_view nearestOf(std::string_view word, std::span<const std::string_view> candidates) {
  constexpr std::size_t kMaxEdits = 2;
  std::string_view nearest;
  std::size_t best = kMaxEdits + 1;
  for (const auto candidate : candidates) {
    const auto distance = editDistance(word, candidate);
    // `best` starts at 3, which lets through two edits at most. Of equally near candidates the
    // first wins. The length test stops a short word from matching anything: "ab" is two edits
    // from "cd", but that replaces all of it.
    if (distance < best && distance < word.size()) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

std::optional<std::string> ParsedCommand::value(std::string_view option) const {
  const auto found = options.find(option);
  if (found == options.end() || found->second.empty()) return std::nullopt;
  // For a repeated option this is the last value given. An option without a value yields an empty
  // string, which differs from the nullopt of one not given.
  return found->second.back();
}

ParsedCommand parseCommandLine(std::span<const CommandSpec> commands,
                               std::span<const std::string> args) {
  // The parser gets a copy of the arguments, because choosing the command erases the selector from
  // the list.
  return Parser(commands, std::vector<std::string>(args.begin(), args.end())).parse();
}

std::string helpText(std::span<const CommandSpec> commands, const CommandSpec& command,
                     std::string_view description) {
  std::ostringstream out;
  if (!command.selector.empty()) {
    out << "Usage: " << synopsisOf(command) << "\n\n" << command.summary << "\n";
    if (!command.details.empty()) out << command.details << "\n";
    out << "\nOptions:\n";
    writeOptions(out, command);
    writeOption(out, kHelp, {}, kHelpLine);
    return out.str();
  }
  out << "Usage: " << kProgramName << " [COMMAND] [OPTION]...\n\n" << description << "\n\n";
  for (const auto& each : commands)
    out << "  " << synopsisOf(each) << "\n      " << each.summary << "\n";
  out << "\nOptions of every command:\n";
  writeOption(out, kHelp, {}, "Show the help (of the command given with it) and exit.");
  writeOption(out, kVersion, {}, kVersionLine);
  return out.str();
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
int reportUsageError(std::ostream& err, const UsageError& error) {
  const std::string helpCommand = error.command() ? invocationOf(*error.command()) + " --help"
                                                  : std::string(kProgramName) + " --help";
  err << kProgramName << ": " << error.what() << " (see '" << helpCommand << "')" << std::endl;
  return kUsageExitCode;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace skiffline::cli
