#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "model/dto/file_dto.hpp"
#include "model/dto/info_register_dto.hpp"

namespace skiffline {

// Reads a PrepareUploadRequestDto as its text arrives, piece by piece: each file of "files" is
// decoded and handed on as soon as its object is complete, and forgotten. An offer of 100,000
// files thus never lies in memory whole, neither as text nor as a JSON tree; only the rest of
// the request (the sender's info) is kept for the end.
//
// The outcome is that of decodeJsonText<PrepareUploadRequestDto> on the whole text: the same
// strict parse (of duplicate keys the last wins: a repeated "files" starts the files over) and
// the same rules for every member, failing with a MappingError where it would. The keys of
// "files" play no part, as there: every entry is handed on, in the order of the text.
class PrepareUploadReader {
 public:
  struct Sink {
    std::function<void(FileDto)> file;
    // The files handed on so far are void: "files" came again.
    std::function<void()> restart;
  };

  explicit PrepareUploadReader(Sink sink);
  ~PrepareUploadReader();
  PrepareUploadReader(const PrepareUploadReader&) = delete;
  PrepareUploadReader& operator=(const PrepareUploadReader&) = delete;

  // The next piece of the text. Throws MappingError when the text can no longer be a
  // request; nothing may be written after that.
  void write(std::string_view text);
  // The text is complete: the sender's info. Throws MappingError when the text ends early or
  // the request is not one.
  [[nodiscard]] InfoRegisterDto finish();

 private:
  struct Parser;
  std::unique_ptr<Parser> _parser;
};

}  // namespace skiffline
