#pragma once

#include "model/mapping/record_traits.hpp"

namespace skiffline {

// The kind of a file's content. No JSON form of its own: inside a FileDto it travels as a
// MIME type (model/dto/file_dto.hpp).
SKIFFLINE_ENUM(FileType, image, video, pdf, text, apk, other)

}  // namespace skiffline
