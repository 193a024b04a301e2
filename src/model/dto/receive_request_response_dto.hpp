#pragma once

#include <string>

#include "model/dto/file_dto.hpp"
#include "model/dto/info_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "util/ordered_map.hpp"

namespace skiffline {

// The answer to a browser that asks to download files: who offers them and which.
struct ReceiveRequestResponseDto {
  InfoDto info{};
  std::string sessionId{};
  OrderedMap<FileDto> files{};
};
SKIFFLINE_RECORD(ReceiveRequestResponseDto, info, sessionId, files);

}  // namespace skiffline
