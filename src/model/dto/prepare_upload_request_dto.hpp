#pragma once

#include "model/dto/file_dto.hpp"
#include "model/dto/info_register_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "util/ordered_map.hpp"

namespace skiffline {

// A peer asks to send files. Only ever decoded; the keys of files play no part (each
// FileDto carries its own id).
struct PrepareUploadRequestDto {
  InfoRegisterDto info{};
  OrderedMap<FileDto> files{};
};
SKIFFLINE_RECORD(PrepareUploadRequestDto, info, files);

}  // namespace skiffline
