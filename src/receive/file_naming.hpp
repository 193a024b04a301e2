#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Naming of received files: the count added when the wanted name is taken, and what a sender's
// name must not keep (length beyond the file system's, controls, a leading '-', version-control
// folders).
namespace skiffline::FilePathStringExt {

// The name with "-count" before its extension: the extension (after the last '.') is
// lower-cased, and a stem that already ends in "-digits" loses that ending first.
// withCount("photo.JPG", 2) == "photo-2.jpg", withCount("report-7.pdf", 2) == "report-2.pdf".
std::string withCount(std::string_view name, std::int64_t count);

}  // namespace skiffline::FilePathStringExt

namespace skiffline {

// The name a received file gets as the count-th of its name (1: the name itself, 2 and on:
// withCount), at most maxBytes long: a longer one loses the end of its stem, cut between two
// characters, and keeps its extension and count. An extension too long to keep is cut with
// the rest.
std::string numberedName(std::string_view name, std::int64_t count, std::size_t maxBytes);

// The text cut to at most maxBytes, never inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, std::size_t maxBytes);

// The text with each control character replaced by '_': the C0 controls (U+0000-U+001F:
// newline, tab, ESC, BEL, CR...), DEL and the C1 controls (U+007F-U+009F), which a terminal
// listing the name acts on or a script splits it at; and the bidirectional controls
// (U+202A-U+202E, U+2066-U+2069), which reorder what is shown, so "invoice\u202Etxt.exe" reads
// as "invoiceexe.txt".
std::string withoutControls(std::string_view text);

// One segment of a sender's name (a folder's or the file's) as it is saved: in Unicode's
// composed form (toNfc), so "caf\u00e9" and "cafe\u0301" are one name, without control
// characters (withoutControls), and with a leading '-' made '_', so that no file in the folder
// reads as an option to a command given "*" there ("rm *" meeting a file "-rf").
std::string safeNameSegment(std::string_view segment);

// The leading part of a sender's name ("proj/.git") up to its first segment that is,
// whatever the case, a version-control folder (.git, .hg, .svn, .bzr, _darcs), as sent or as it
// would be saved (safeNameSegment: "-darcs" is saved as "_darcs"); none when it has no such
// segment. Such folders carry settings that run commands in the folder they are
// found in (git status in a shell prompt is enough).
std::optional<std::string_view> versionControlFolderIn(std::string_view name);

}  // namespace skiffline
