#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "model/dto/file_dto.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {

// A file on this device offered to a peer: what the peer is told, and where we read it.
struct OfferedFile {
  FileDto dto;
  std::string localPath;
  // A text message has no file: its bytes are sent from here.
  std::optional<std::string> content{};
};

// The name a text message is offered under (a receiver that saves it keeps a .txt file).
inline constexpr std::string_view kTextMessageName = "message.txt";
// Longer messages are refused before anything is sent: the whole text travels twice, as the
// offer's preview and as the file, and the offer must stay well below what receivers read of
// it (16 MiB).
inline constexpr std::size_t kMaxTextMessageBytes = 1024 * 1024;

// A message that is not UTF-8 text, or too long to send.
class BadTextMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text message as the one file of an offer: of type text, its preview the message, its size
// the message's length in UTF-8 bytes. Throws BadTextMessage.
OfferedFile offeredText(std::string text);

// A path that cannot be offered: it does not exist, or is neither a file nor a folder.
class NoSuchFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path found that is no regular file (a FIFO, a device, a socket) or cannot be read.
struct Unsendable {
  std::string path;
  std::string why;  // "it is a FIFO, not a file"
};

// The files behind `paths`: a file as itself, under its own name; a folder as every regular
// file below it, named by the folder's name as given and the path below it
// ("photos/2024/a.jpg"), so the receiver rebuilds the tree. A folder given as "." or ".."
// goes by the name of the folder it stands for; no name ever climbs with "..", nor shows
// where a linked folder really lies. Each gets a new id; fileType follows the name's MIME
// type. Links are followed for the paths given, not while walking a folder (a link there could
// lead anywhere, or round in a circle); a file given through a link is read from where the
// link leads. Reads the disk, perhaps for long: keep it off the core thread. Throws
// NoSuchFile for a path that does not exist. What exists but cannot be sent (see Unsendable)
// goes into `unsendable` when given, a path given or a file in a folder alike; else a path
// given throws NoSuchFile, and such a file in a folder is left out.
std::vector<OfferedFile> collectOfferedFiles(const std::vector<std::string>& paths,
                                             std::vector<Unsendable>* unsendable = nullptr);

// What was a file when it was offered may since have become a link (leading anywhere) or a FIFO
// (whose open and reads would wait for a writer, holding up the core loop with every transfer on
// it): neither is followed nor waited for, and only a file of the size offered is sent. None,
// with `error` saying why, for anything else.
UniqueFd openOffered(const OfferedFile& file, std::string& error);

}  // namespace skiffline
