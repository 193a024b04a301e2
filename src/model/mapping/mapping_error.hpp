#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace skiffline {

// The one error kind of decoding (and of encoding a FileDto before its mapper is
// registered). what() reads "Failed to decode " + path + ": " + cause, where the path
// runs from the outside in: "(PrepareUploadRequestDto).info(InfoRegisterDto).alias".
//
// Handlers never pass this text to a peer; it is for logs.
class MappingError : public std::runtime_error {
 public:
  enum class Direction { decode, encode };

  explicit MappingError(std::string cause, std::string path = {},
                        Direction direction = Direction::decode);

  [[nodiscard]] const std::string& path() const noexcept { return _path; }
  [[nodiscard]] const std::string& cause() const noexcept { return _cause; }

  // The same failure seen one level further out: segment is prepended to the path.
  [[nodiscard]] MappingError within(std::string_view segment) const;

 private:
  std::string _cause;
  std::string _path;
  Direction _direction;
};

}  // namespace skiffline
