#pragma once

#include <string>
#include <string_view>
#include <system_error>

// The texts of the file saver: its paths, and its errors, which show the sender's names; those
// can be kilobytes long or carry control bytes, and end up in a log line and in the session's
// records.
namespace skiffline::saver {

// The text made safe for a log line, its middle left out past a length a reader takes in.
std::string shown(std::string_view text);
// shown(), in double quotes.
std::string quotedName(std::string_view name);
std::system_error systemError(int error, const std::string& what);

// Paths of received files are only ever joined, never taken apart, so they stay plain text:
// what fs::path's `/` makes of these names (relative, no empty segment), without splitting
// the whole path into components at every step of every upload.
std::string joined(std::string_view folder, std::string_view name);

}  // namespace skiffline::saver
