#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/dto/api_route_builder.hpp"
#include "model/state/receive_session_state.hpp"

namespace skiffline {

// What an upload request names: its query parameters, each absent when not given.
struct UploadQuery {
  std::optional<std::string> sessionId;
  std::optional<std::string> fileId;
  std::optional<std::string> token;
};

// An upload that passed every check, with what its writing needs.
struct AcceptedUpload {
  std::string sessionId;
  std::string fileId;
  std::string fileName;
  std::string desiredName;
  std::string destinationDirectory;
  std::optional<std::uint64_t> size;  // as announced; none when below zero

  bool operator==(const AcceptedUpload&) const = default;
};

// Whether the upload `query` asks for, from `peerIp` over the routes of `mode`, may go into
// `session` (null: none is open): the accepted upload, or an http::HttpError thrown with the
// answer the peer gets. Changes nothing: the caller begins the file in the same step, so that
// one upload per file gets in.
AcceptedUpload admitUpload(const ReceiveSessionState* session, const UploadQuery& query,
                           std::string_view peerIp, ApiVersion mode);

}  // namespace skiffline
