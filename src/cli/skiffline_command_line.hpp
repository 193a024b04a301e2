#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

#include "cli/command_line.hpp"

namespace skiffline::cli {

// What the program's help says it is.
inline constexpr std::string_view kDescription =
    "Finds devices on the local network, sends them files and receives the files they\n"
    "send, and shares files with the browsers on the network.";

// The commands of `skiffline`, in the order its help lists them. A new command is one more
// entry here, with its own options; parsing, help and usage errors come with it.
std::span<const CommandSpec> skifflineCommands();

// Parses the command line (`argv` as main got it, with its closing null), runs what it asks
// for and gives the exit status: 0 for --help and --version, kUsageExitCode after one line on
// `err` for a command line that cannot be understood, else the command's own. With no command
// this process becomes the window program and does not return.
int runSkiffline(std::span<char* const> argv, std::ostream& out, std::ostream& err);
int runSkiffline(int argc, char* argv[]);

}  // namespace skiffline::cli
