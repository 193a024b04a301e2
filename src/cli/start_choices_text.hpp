#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "store/start_choices.hpp"

// What the terminal commands take from the user's stored choices, with the command line first.
namespace skiffline::cli {

// The stored choices of this user; each file that could not be used is one line on `err`.
StartChoices startChoicesReported(std::ostream& err);

// The alias for the run: the one given with --alias, else the chosen name, else empty (a new
// random one).
std::string aliasFor(const std::string& given, const StartChoices& choices);

// The folder for received files: the one given with --destination, else the chosen one while it
// is a folder (a line on `err` when it is not), else none (the Downloads folder).
std::optional<std::string> destinationFor(const std::optional<std::string>& given,
                                          const StartChoices& choices, std::ostream& err);

}  // namespace skiffline::cli
