#include "receive/upload_admission.hpp"

#include "model/mapping/mapping.hpp"
#include "server/http/http_error.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

using http::HttpError;
using http::Status;

std::string orNull(const std::optional<std::string>& value) {
  return value ? logSafe(*value) : std::string("null");
}

}  // namespace

AcceptedUpload admitUpload(const ReceiveSessionState* session, const UploadQuery& query,
                           std::string_view peerIp, ApiVersion mode) {
  if (session == nullptr) throw HttpError(Status::conflict, "No session");
  const std::string ip(peerIp);
  if (ip != session->sender.ip) {
    log::receive()->info("Invalid ip address: {} (expected: {})", ip, session->sender.ip);
    throw HttpError(Status::forbidden, "Invalid IP address: " + ip);
  }
  if (session->status != SessionStatus::sending) {
    log::receive()->info("Wrong state: {} (expected: {})", toString(session->status),
                         toString(SessionStatus::sending));
    throw HttpError(Status::conflict, "Recipient is in wrong state");
  }
  const auto& [sessionId, fileId, token] = query;
  if (!fileId || !token || (mode == ApiVersion::v2 && !sessionId)) {
    // A token is a credential: its value never reaches the log.
    log::receive()->info("Missing parameters: fileId={}, token={}, sessionId={}", orNull(fileId),
                         token ? "<redacted>" : "null", orNull(sessionId));
    throw HttpError(Status::bad_request, "Missing parameters");
  }
  if (mode == ApiVersion::v2 && *sessionId != session->sessionId) {
    // Never the expected id: a guesser would read the real one in the log.
    log::receive()->info("Wrong session id: {}", logSafe(*sessionId));
    throw HttpError(Status::forbidden, "Invalid session id");
  }
  const auto file = session->files.find(*fileId);
  if (!file || !file->tokenIs(*token)) {
    log::receive()->info("Wrong fileId: {} (expected: {})", logSafe(*fileId),
                         file ? logSafe(file->id()) : std::string("null"));
    throw HttpError(Status::forbidden, "Invalid token");
  }
  return AcceptedUpload{
      .sessionId = session->sessionId,
      .fileId = *fileId,
      .fileName = std::string(file->name()),
      .desiredName = std::string(file->desiredName()),
      .destinationDirectory = session->destinationDirectory,
      .size = file->size() >= 0 ? std::optional<std::uint64_t>(file->size()) : std::nullopt,
  };
}

}  // namespace skiffline
