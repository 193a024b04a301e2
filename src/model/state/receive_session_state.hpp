#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/device.hpp"
#include "model/dto/file_dto.hpp"
#include "model/file_status.hpp"
#include "model/mapping/mapping.hpp"
#include "model/mapping/copy_with.hpp"
#include "util/ordered_map.hpp"
#include "model/session_status.hpp"

namespace skiffline {

// One file of the receive session.
struct ReceivingFile {
  FileDto file{};
  FileStatus status = FileStatus::queue;
  std::optional<std::string> token{};  // cleared once its upload begins: one upload per token
  std::optional<std::string> desiredName{};
  std::optional<std::string> path{};
  bool savedToGallery = false;
  std::optional<std::string> errorMessage{};

  SKIFFLINE_COPY_WITH(ReceivingFile, file, status, token, desiredName, path, savedToGallery,
                      errorMessage)
};
SKIFFLINE_RECORD(ReceivingFile, file, status, token, desiredName, path, savedToGallery,
                 errorMessage);

// The one receive session of the server. Times are milliseconds since 1970-01-01 UTC.
struct ReceiveSessionState {
  std::string sessionId{};
  SessionStatus status = SessionStatus::waiting;
  Device sender{};
  std::string senderAlias{};
  OrderedMap<ReceivingFile> files{};  // keyed by file id, in the order of the request
  std::optional<std::int64_t> startTime{};
  std::optional<std::int64_t> endTime{};
  std::string destinationDirectory{};
  std::string cacheDirectory{};
  bool saveToGallery = false;

  SKIFFLINE_COPY_WITH(ReceiveSessionState, sessionId, status, sender, senderAlias, files, startTime,
                      endTime, destinationDirectory, cacheDirectory, saveToGallery)

  // The preview of the only file when it is a text file; nothing otherwise.
  [[nodiscard]] std::optional<std::string> message() const;

  // The session with the outcome of one upload recorded: the entry for fileId takes the
  // given status, path, savedToGallery and errorMessage (null included). An unknown
  // fileId leaves the session as it is.
  [[nodiscard]] ReceiveSessionState fileFinished(std::string_view fileId, FileStatus status,
                                                 std::optional<std::string> path,
                                                 bool savedToGallery,
                                                 std::optional<std::string> errorMessage) const;
};
SKIFFLINE_RECORD(ReceiveSessionState, sessionId, status, sender, senderAlias, files, startTime,
                 endTime, destinationDirectory, cacheDirectory, saveToGallery);

}  // namespace skiffline
