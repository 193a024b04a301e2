#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "decision/decisions.hpp"
#include "model/device.hpp"
#include "model/dto/api_route_builder.hpp"
#include "model/dto/prepare_upload_request_dto.hpp"
#include "receive/file_saver.hpp"
#include "receive/offer_budget.hpp"
#include "receive/receive_session.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/server_service.hpp"
#include "server/server_utils.hpp"
#include "util/clock.hpp"
#include "util/interval_gate.hpp"
#include "util/lifetime.hpp"
#include "util/ordered_map.hpp"
#include "util/process_values.hpp"
#include "util/secure_random.hpp"
#include "util/single_listener_channel.hpp"
#include "util/worker_pool.hpp"

namespace skiffline {

// One session offers at most this many files; a bigger offer is answered 413.
inline constexpr std::size_t kMaxFilesPerSession = 100'000;
// A prepare body longer than this is answered 413. It is decoded as it arrives and never held
// as text, so the limit is not what an offer costs (the offer budget bounds that): it only has
// to let through every offer of kMaxFilesPerSession files a sender may make. Our own sender
// writes about 150 bytes a file besides its name, so this takes names of 500 bytes on average.
inline constexpr std::size_t kPrepareBodyLimit = 64 * 1024 * 1024;
// A prepare body must be complete this long after its request began: one that trickles just
// above the least progress would hold its files for hours. The longest body takes about this
// long at 10 Mbit/s.
inline constexpr std::chrono::seconds kPrepareBodyTimeout{60};
// What offers being read may hold, from one address and from all together: one address one
// offer at its largest, all four offers of the most files or two of the longest bodies.
inline constexpr OfferBudget::Limits kOfferLimits{
    .perAddress = {.files = kMaxFilesPerSession, .bytes = kPrepareBodyLimit},
    .all = {.files = 4 * kMaxFilesPerSession, .bytes = 2 * kPrepareBodyLimit}};
// A session whose sender has gone quiet (no upload under way, none begun or ended for this
// long) is closed, so it cannot block every later transfer.
inline constexpr std::chrono::minutes kSessionIdleTimeout{10};
// A session whose sender has begun no upload this long after preparing it is closed too: a
// prepare alone must not hold the one session for the rest of the run.
inline constexpr std::chrono::minutes kFirstUploadTimeout{5};
// A session whose uploads together bring less than kStallMinBytes in kStallWindow while another
// device is refused for it is closed: a sender trickling just enough to keep its connection
// must not hold the one session. An honest sender, however slow, brings more than this.
inline constexpr std::chrono::seconds kStallWindow{60};
inline constexpr std::uint64_t kStallMinBytes = 64 * 1024;
// The stall rule looks at the session this many times per window, each time over the window
// that just ended.
inline constexpr int kStallChecksPerWindow = 4;
// Why the files of a session closed by the stall rule failed.
inline constexpr std::string_view kStalledReason = "Transfer stalled";
// Why a file under a version-control folder was not accepted.
inline constexpr std::string_view kVersionControlReason =
    "Not accepted: it is in a version-control folder, whose settings can run commands";
// A peer's register calls are published (and logged) at most once in this time, as ours are
// made at most once per peer in it; the calls in between are answered all the same.
inline constexpr std::chrono::seconds kRegisterInterval{2};
// Addresses whose register call was published within kRegisterInterval that are remembered;
// past it, new ones are answered but not published until older ones age out.
inline constexpr std::size_t kMaxRegisteringAddresses = 1024;
// Where the show token comes from; unset, every run makes a random one.
inline constexpr std::string_view kShowTokenVariable = "SKIFFLINE_SHOW_TOKEN";

// The show token of the run: the configured one, else the environment variable
// kShowTokenVariable, else (unset or empty) a random UUID. Never logged.
std::string resolveShowToken(const std::optional<std::string>& configured = std::nullopt);

struct ReceiveSettings {
  Clock* clock = &systemClock();
  // Who decides on offers; none: every offer is accepted at once, as no one is asked.
  Decisions* decisions = nullptr;
  std::string showToken{};
  std::chrono::steady_clock::duration sessionIdleTimeout = kSessionIdleTimeout;
  std::chrono::steady_clock::duration firstUploadTimeout = kFirstUploadTimeout;
  std::chrono::steady_clock::duration stallWindow = kStallWindow;
  std::uint64_t stallMinBytes = kStallMinBytes;
  std::chrono::steady_clock::duration prepareBodyTimeout = kPrepareBodyTimeout;
  OfferBudget::Limits offerLimits = kOfferLimits;
  // Where small files are written while the loop goes on with other uploads; none: on the loop.
  WorkerPool* fileWork = nullptr;
};

// The receive side of the transfer protocol: info, register, prepare-upload, upload, cancel
// and show, each under /api/skiffline/v1/ and /v2/. It owns the one incoming session (its
// followers listen to session()), and keeps what tells a session whose sender has gone from one
// that is busy.
class ReceiveController final : public RouteProvider {
 public:
  // `discovered` is where devices that register over HTTPS go (the discovery channel);
  // sessions save into the folders of `values`. The session is attached to `serverUtils`.
  ReceiveController(boost::asio::any_io_executor executor, ServerUtils& serverUtils,
                    const ProcessValues& values, SingleListenerChannel<Device>& discovered,
                    ReceiveSettings settings = {});
  ReceiveController(const ReceiveController&) = delete;
  ReceiveController& operator=(const ReceiveController&) = delete;
  ~ReceiveController() override;

  // The twelve routes; info and register answer with this alias and server fingerprint.
  void installRoutes(http::Router& router, const std::string& alias,
                     const std::string& fingerprint) override;

  // The one incoming session, for those who follow it.
  ReceiveSession& session() { return _session; }

  // What the offers being read hold now.
  const OfferBudget& offerBudget() const { return _offerBudget; }

  // Removes the receive session, whatever its state.
  void closeSession(CloseReason reason = CloseReason::ended);

  // From now on every offer is answered as a busy device answers it (409, its body unread), for
  // a process that only shares; `refused` hears the address of each (core thread). Call it
  // before the server starts.
  void refuseOffers(std::function<void(const std::string& ip)> refused);

  // This device's user cancels the session: it ends as a sender's cancel ends it, every
  // upload under way is cut off (its partial file removed), and later uploads find no
  // session. False when `sessionId` is not the session receiving now.
  bool cancelByUser(const std::string& sessionId);

 private:
  // What tells an abandoned session from a busy one.
  struct Activity {
    std::string sessionId;
    int uploadsUnderWay = 0;
    bool uploadBegun = false;
    Clock::SteadyTime lastActivity{};
    // Where the search for a free name goes on, and the folders kept open, for its files.
    // Shared with the saves on worker threads, which may outlive the session.
    std::shared_ptr<SaveMemory> saves = std::make_shared<SaveMemory>();
    // What its uploads that ended brought; with those under way, what the session brought at
    // each stall check of the last window, the oldest first.
    std::uint64_t bytesOfEndedUploads = 0;
    std::vector<std::uint64_t> bytesAtChecks{};
    int checks = 0;
    // The stall check after which another device was last refused; -1: none was.
    int lastRefusalCheck = -1;
  };
  // An upload whose body is being read.
  struct UploadInFlight {
    std::string sessionId;
    http::Request* request = nullptr;
    std::uint64_t announced = 0;
    std::uint64_t written = 0;  // as last reported
    // Inodes it may still take: its file and the folders of its name, until its file is made.
    std::uint64_t inodes = 0;
  };
  class UploadUnderWay;
  // An upload that passed every check, with what its writing needs.
  struct AcceptedUpload {
    std::string sessionId;
    std::string fileId;
    std::string fileName;
    std::string desiredName;
    std::string destinationDirectory;
    std::optional<std::uint64_t> size;  // as announced; none when below zero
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
  // The files of a prepare request as its body arrives, each kept as the session will hold it.
  struct OfferedFiles {
    FileTable files;
    std::size_t entries = 0;  // in the request, those beyond the limit too
  };
  static void addOffered(OfferedFiles& offered, FileDto file);
  struct Offer {
    OfferedFiles offered;
    InfoRegisterDto info;
  };
  // The body of a prepare request, decoded as it arrives (offer_reading.cpp): within its time
  // and the offer budget, else refused (the budget's refusal is the busy answer).
  boost::asio::awaitable<Offer> readOffer(http::Request& request);
  // Opens the session of a prepare request, waiting for the decision.
  void openSession(const std::string& sessionId, const InfoRegisterDto& info, FileTable files,
                   const std::string& remoteIp);
  // Asks whoever decides about the session just opened (accepted at once when nobody is
  // asked); withdrawn when the peer that asked leaves, or the session closes, meanwhile.
  boost::asio::awaitable<Verdict> decide(http::Request& request);
  static OfferQuestion offerOf(const ReceiveSessionState& session);
  // The session accepted: its tokens given, and the watch for a sender that goes quiet.
  void acceptSession();

  // Upload steps (receive_upload.cpp): the checks and the acceptance (throwing the refusal),
  // the recording of the outcome into the session the upload was accepted for, and the end of
  // that session.
  AcceptedUpload acceptUpload(const http::Request& request, ApiVersion mode);
  // False (and nothing recorded) when the session is gone or no longer sending.
  bool recordSaved(const AcceptedUpload& upload, const std::string& path, std::uint64_t bytes);
  void recordFailed(const AcceptedUpload& upload, const std::string& error, std::uint64_t bytes);
  // Whether the session with this id is the one open now.
  bool isOpen(const std::string& sessionId) const { return _session.find(sessionId) != nullptr; }
  void finishSessionIfDone(const std::string& sessionId);
  // The session the upload was accepted for is still there and holds its file as finished.
  bool savedInItsSession(const AcceptedUpload& upload) const;
  void reportProgress(UploadInFlight& upload, const std::string& fileId, std::uint64_t bytes);
  // Bytes the uploads under way have announced and not yet brought: space they will take.
  std::uint64_t spaceStillComing() const;
  // Inodes the uploads under way other than `upload` may still take.
  std::uint64_t inodesStillComing(const UploadInFlight& upload) const;
  // Before the session closes: unless all its files arrived, the empty folders it made are to go.
  void noteFoldersToTidy();
  // Removes them (on a worker where there are some) once no upload of their session is under
  // way: none can make a folder after that.
  void tidyFoldersIfIdle();
  void tidyFolders(const std::string& sessionId, std::shared_ptr<SaveMemory> saves);
  // Cuts every upload of the session off (their partial files are removed).
  void cutUploadsOf(const std::string& sessionId);

  // Removes the session with this id on the next turn of the loop (after the current answer).
  void scheduleClose(std::string sessionId);
  // Closing of abandoned and stalled sessions (session_limits.cpp).
  void noteUploadActivity(const std::string& sessionId, int uploadsUnderWayChange);
  // A prepare request from `ip` was refused because of the session.
  void noteRefused(const std::string& ip);
  // A prepare request from the session's own sender, whose uploads had begun, with none of them
  // under way now nor any other connection of that address open, closes the session (its sender
  // is gone) and gives true; false leaves the session as it is.
  bool closeIfItsSenderCameBack(const std::string& ip);
  void armStallCheck();
  void checkStall();
  // What the session's uploads have brought so far, counted as the bytes arrive.
  std::uint64_t bytesBrought() const;
  void closeStalledSession();
  // The session's name counters while it is the open one; null otherwise.
  std::shared_ptr<SaveMemory> saveMemoryOf(const std::string& sessionId);
  void logSaving(const AcceptedUpload& upload, const std::string& planned) const;
  // Runs `check` once `delay` has passed (unless `timer` is armed again meanwhile).
  void checkAfter(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration delay,
                  void (ReceiveController::*check)());
  void armIdleCheck(std::chrono::steady_clock::duration delay);
  // How long the session may go without upload activity before it is closed.
  std::chrono::steady_clock::duration idleTimeoutOf(const Activity& activity) const;
  void checkIdleSession();

  boost::asio::any_io_executor _executor;
  ServerUtils& _serverUtils;
  const ProcessValues& _values;
  SingleListenerChannel<Device>& _discovered;
  ReceiveSettings _settings;
  ReceiveSession _session;
  // What a cancel here or the stall rule cuts off, and the space still to come.
  std::list<UploadInFlight> _uploadsUnderWay;
  std::optional<Activity> _activity;
  // Sessions closed before all their files arrived, whose empty folders are still to go.
  std::vector<std::pair<std::string, std::shared_ptr<SaveMemory>>> _foldersToTidy;
  // While the open session's offer waits for the user: closing the session cancels it.
  boost::asio::steady_timer* _offerWaiting = nullptr;
  boost::asio::steady_timer _idleTimer;
  boost::asio::steady_timer _stallTimer;
  IntervalGate _registerGate;
  // Set for a process that only shares: every offer is refused, and this hears of it.
  std::optional<std::function<void(const std::string& ip)>> _offersRefused;
  OfferBudget _offerBudget;
  Lifetime _lifetime;
};

}  // namespace skiffline
