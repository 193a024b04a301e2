#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "skiffline_core/controller/file_saver.hpp"
#include "skiffline_core/http/request.hpp"
#include "skiffline_core/http/response.hpp"
#include "skiffline_core/http/router.hpp"
#include "skiffline_core/model/dto/info_dto.hpp"
#include "skiffline_core/model/dto/prepare_upload_request_dto.hpp"
#include "skiffline_core/model/ordered_map.hpp"
#include "skiffline_core/server_utils.hpp"
#include "skiffline_core/util/clock.hpp"
#include "skiffline_core/util/log_safe.hpp"

namespace skiffline {

// Which of the two route sets a request came in on.
enum class ApiVersion { v1, v2 };

// One session offers at most this many files; a bigger offer is answered 413.
inline constexpr std::size_t kMaxFilesPerSession = 100'000;

struct ReceiveSettings {
  boost::asio::any_io_executor executor;
  Clock* clock = &systemClock();
  std::string showToken{};
  // A session whose sender has gone quiet is closed after this long; one whose first upload
  // has not begun, after firstUploadTimeout.
  std::chrono::steady_clock::duration sessionIdleTimeout{};
  std::chrono::steady_clock::duration firstUploadTimeout{};
};

// The receive side of the transfer protocol: info, register, prepare-upload, upload, cancel
// and show, each under /api/skiffline/v1/ and /v2/. The session itself lives in the server
// state; this keeps only what tells a session whose sender has gone from one that is busy.
class ReceiveController {
 public:
  ReceiveController(ServerUtils& serverUtils, ReceiveSettings settings);
  ReceiveController(const ReceiveController&) = delete;
  ReceiveController& operator=(const ReceiveController&) = delete;
  ~ReceiveController();

  // The twelve routes; info and register answer with this alias and server fingerprint.
  void installRoutes(http::Router& router, std::string alias, std::string fingerprint);

  // Removes the receive session, whatever its state. The session's response channel is
  // dropped with it.
  void closeSession();

 private:
  // What tells an abandoned session from a busy one.
  struct Activity {
    std::string sessionId;
    int uploadsUnderWay = 0;
    bool uploadBegun = false;
    Clock::SteadyTime lastActivity{};
    // Where the search for a free name goes on, for the files of this session.
    NameCounters names{};
  };
  // An upload that passed every check, with what its writing needs.
  struct AcceptedUpload {
    std::string sessionId;
    std::string fileId;
    std::string fileName;
    std::string desiredName;
    std::string destinationDirectory;
  };

  http::Response _infoHandler(const http::Request& request, const std::string& alias,
                              const std::string& fingerprint);
  boost::asio::awaitable<http::Response> _registerHandler(http::Request& request,
                                                          const std::string& alias,
                                                          const std::string& fingerprint);
  boost::asio::awaitable<http::Response> _prepareUploadHandler(http::Request& request,
                                                               ApiVersion mode);
  boost::asio::awaitable<http::Response> _uploadHandler(http::Request& request, ApiVersion mode);
  http::Response _cancelHandler(const http::Request& request, ApiVersion mode);
  http::Response _showHandler(const http::Request& request);

  // Marks the session canceledBySender with its end time.
  void _cancelBySender();
  // The state's InfoDto for the info and register answers.
  InfoDto infoOf(const std::string& alias, const std::string& fingerprint) const;
  // Opens the session of an accepted prepare request; gives its id -> token map.
  OrderedMap<std::string> openSession(PrepareUploadRequestDto request, const std::string& remoteIp);

  // Upload steps (receive_upload.cpp): the checks and the acceptance, the recording of the
  // outcome into the session the upload was accepted for, and the end of that session.
  std::variant<http::Response, AcceptedUpload> acceptUpload(const http::Request& request,
                                                            ApiVersion mode);
  // False (and nothing recorded) when the session is gone or no longer sending.
  bool recordSaved(const AcceptedUpload& upload, const std::string& path);
  void recordFailed(const AcceptedUpload& upload, const std::string& error);
  void finishSessionIfDone(const std::string& sessionId);
  // The session the upload was accepted for is still there and holds its file as finished.
  bool savedInItsSession(const AcceptedUpload& upload) const;

  // Removes the session with this id on the next turn of the loop (after the current answer).
  void scheduleClose(std::string sessionId);
  // Closing of abandoned sessions.
  void noteUploadActivity(const std::string& sessionId, int uploadsUnderWayChange);
  // The session's name counters while it is the open one; null otherwise.
  NameCounters* nameCountersOf(const std::string& sessionId);
  void armIdleCheck(std::chrono::steady_clock::duration delay);
  // How long the session may go without upload activity before it is closed.
  std::chrono::steady_clock::duration idleTimeoutOf(const Activity& activity) const;
  void checkIdleSession();

  ServerUtils& _serverUtils;
  ReceiveSettings _settings;
  std::optional<Activity> _activity;
  boost::asio::steady_timer _idleTimer;
  // Work posted for later turns holds a weak handle, so it finds out if we are gone.
  std::shared_ptr<int> _lifetime = std::make_shared<int>(0);
};

// Compares a secret without leaking through timing where the texts differ.
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace skiffline
