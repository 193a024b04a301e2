#pragma once

#include <string>

#include "model/mapping/mapping.hpp"
#include "util/ordered_map.hpp"

namespace skiffline {

// The v2 answer to an upload preparation: the session and, per accepted file id, the
// token its upload must carry.
struct PrepareUploadResponseDto {
  std::string sessionId{};
  OrderedMap<std::string> files{};
};
SKIFFLINE_RECORD(PrepareUploadResponseDto, sessionId, files);

}  // namespace skiffline
