#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/answer_channel_fwd.hpp"
#include "model/dto/file_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "model/mapping/copy_with.hpp"
#include "util/ordered_map.hpp"

namespace skiffline {

// One browser that asked to download. responseHandler is present while its request waits
// for a decision; only once it is null may the browser download.
struct WebSendSession {
  std::string sessionId{};
  std::shared_ptr<AnswerChannel<bool>> responseHandler{};
  std::string ip{};
  std::string deviceInfo{};

  SKIFFLINE_COPY_WITH(WebSendSession, sessionId, responseHandler, ip, deviceInfo)
};
SKIFFLINE_RECORD(WebSendSession, sessionId, responseHandler, ip, deviceInfo);

// One file offered to browsers; bytes, when present, are served instead of path.
struct WebSendFile {
  FileDto file{};
  std::optional<std::string> path{};
  std::optional<Bytes> bytes{};
};
SKIFFLINE_RECORD(WebSendFile, file, path, bytes);

// Browser download sharing.
struct WebSendState {
  OrderedMap<WebSendSession> sessions{};  // keyed by session id
  OrderedMap<WebSendFile> files{};        // keyed by file id
  bool autoAccept = false;

  SKIFFLINE_COPY_WITH(WebSendState, sessions, files, autoAccept)
};
SKIFFLINE_RECORD(WebSendState, sessions, files, autoAccept);

}  // namespace skiffline
