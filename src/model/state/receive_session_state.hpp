#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/device.hpp"
#include "model/mapping/copy_with.hpp"
#include "model/mapping/mapping.hpp"
#include "model/session_status.hpp"
#include "model/state/file_table.hpp"

namespace skiffline {

// The one receive session of the server. Times are milliseconds since 1970-01-01 UTC.
struct ReceiveSessionState {
  std::string sessionId{};
  SessionStatus status = SessionStatus::waiting;
  Device sender{};
  std::string senderAlias{};
  FileTable files{};  // by file id, in the order of the request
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
