/*
 * Composes the what() text once, when an error is constructed, so lengthening the path means
 * building a new error from the old cause and direction.
 */
#include "model/mapping/mapping_error.hpp"

#include <utility>

namespace skiffline {
namespace {

std::string messageOf(MappingError::Direction direction, std::string_view path,
                      std::string_view cause) {
  std::string message =
      direction == MappingError::Direction::decode ? "Failed to decode " : "Failed to encode ";
  message.append(path).append(": ").append(cause);
  return message;
}

}  // namespace

// The base is initialised first, so messageOf reads cause and path before the members move them
// away.
MappingError::MappingError(std::string cause, std::string path, Direction direction)
    : std::runtime_error(messageOf(direction, path, cause)),
      _cause(std::move(cause)),
      _path(std::move(path)),
      _direction(direction) {}

MappingError MappingError::within(std::string_view segment) const {
  std::string outer;
  outer.reserve(segment.size() + _path.size());
  outer.append(segment).append(_path);
  return MappingError(_cause, std::move(outer), _direction);
}

}  // namespace skiffline
