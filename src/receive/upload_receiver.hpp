#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/dto/api_route_builder.hpp"
#include "receive/file_saver.hpp"
#include "receive/receive_session.hpp"
#include "receive/session_watch.hpp"
#include "receive/upload_admission.hpp"
#include "receive/uploads_under_way.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "util/clock.hpp"
#include "util/lifetime.hpp"
#include "util/worker_pool.hpp"

namespace skiffline {

// The upload route's work: the admission of an upload with its file's beginning in one step,
// streaming its body into a free path, and the recording of the outcome into the session it
// was accepted for, which ends once its last file is done. Core thread only.
class UploadReceiver {
 public:
  struct Parts {
    ReceiveSession& session;
    // Hears each upload begin and end.
    SessionWatch& watch;
    Clock& clock;
    // Where small files are written while the loop goes on with other uploads; none: on the loop.
    WorkerPool* fileWork = nullptr;
    // The session with this id ended (its files all done): it is to close.
    std::function<void(const std::string& sessionId)> sessionEnded{};
    // An upload under way ended, whatever its outcome.
    std::function<void()> uploadEnded{};
  };

  explicit UploadReceiver(Parts parts);
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;
  ~UploadReceiver();

  // The session `sessionId` was accepted: its files are named afresh.
  void sessionAccepted(const std::string& sessionId);
  // The session's name counters and the folders it made while it is the one accepted last;
  // null otherwise. Shared with the saves on worker threads, which may outlive the session.
  [[nodiscard]] std::shared_ptr<SaveMemory> saveMemoryOf(const std::string& sessionId) const;

  // The answer to an upload request over the routes of `mode`; a refusal is thrown.
  boost::asio::awaitable<http::Response> receive(http::Request& request, ApiVersion mode);
  // Ends the session when it is sending and all its files are done.
  void finishSessionIfDone(const std::string& sessionId);

  [[nodiscard]] const UploadsUnderWay& underWay() const { return _underWay; }

 private:
  class UploadUnderWay;

  AcceptedUpload admit(const http::Request& request, ApiVersion mode);
  // Where the body went; throws what made its saving fail.
  boost::asio::awaitable<std::string> saveBody(http::Request& request,
                                               const AcceptedUpload& upload,
                                               UploadInFlight& inFlight);
  // False (and nothing recorded) when the session is gone or no longer sending.
  bool recordSaved(const AcceptedUpload& upload, const std::string& path, std::uint64_t bytes);
  void recordFailed(const AcceptedUpload& upload, const std::string& error, std::uint64_t bytes);
  // The session the upload was accepted for is still there and holds its file as finished.
  bool savedInItsSession(const AcceptedUpload& upload) const;
  void reportProgress(UploadInFlight& upload, const std::string& fileId, std::uint64_t bytes);
  void logSaving(const AcceptedUpload& upload, const std::string& planned) const;

  ReceiveSession& _session;
  SessionWatch& _watch;
  Clock& _clock;
  WorkerPool* _fileWork;
  std::function<void(const std::string& sessionId)> _sessionEnded;
  std::function<void()> _uploadEnded;
  UploadsUnderWay _underWay;
  std::string _savesOf;
  std::shared_ptr<SaveMemory> _saves;
  Lifetime _lifetime;
};

}  // namespace skiffline
