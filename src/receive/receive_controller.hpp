#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "decision/decisions.hpp"
#include "model/dto/api_route_builder.hpp"
#include "receive/file_saver.hpp"
#include "receive/folder_tidying.hpp"
#include "receive/offer_budget.hpp"
#include "receive/offer_decision.hpp"
#include "receive/offer_reading.hpp"
#include "receive/receive_session.hpp"
#include "receive/session_watch.hpp"
#include "receive/upload_receiver.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/server_service.hpp"
#include "server/server_utils.hpp"
#include "util/clock.hpp"
#include "util/lifetime.hpp"
#include "util/process_values.hpp"
#include "util/worker_pool.hpp"

namespace skiffline {

// Why the files of a session closed by the stall rule failed.
inline constexpr std::string_view kStalledReason = "Transfer stalled";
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

// The receive side of the transfer protocol: info, prepare-upload, upload, cancel and show,
// each under /api/skiffline/v1/ and /v2/. It owns the one incoming session (its followers
// listen to session()) and puts together what each route needs: the reading of an offer
// (readOffer), the user's decision on it (OfferDecision), the receiving of an upload
// (UploadReceiver), and the rules that close a session whose sender has gone (SessionWatch),
// whose times it keeps.
class ReceiveController final : public RouteProvider {
 public:
  // Sessions save into the folders of `values`. The session is attached to `serverUtils`.
  ReceiveController(boost::asio::any_io_executor executor, ServerUtils& serverUtils,
                    const ProcessValues& values, ReceiveSettings settings = {});
  ReceiveController(const ReceiveController&) = delete;
  ReceiveController& operator=(const ReceiveController&) = delete;
  ~ReceiveController() override;

  // The ten routes; info answers with this alias and server fingerprint.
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
  http::Response _infoHandler(const http::Request& request, const std::string& alias,
                              const std::string& fingerprint);
  boost::asio::awaitable<http::Response> _prepareUploadHandler(http::Request& request,
                                                               ApiVersion mode);
  http::Response _cancelHandler(const http::Request& request, ApiVersion mode);
  http::Response _showHandler(const http::Request& request);

  // Opens the session of a prepare request, waiting for the decision.
  void openSession(const std::string& sessionId, const InfoRegisterDto& info, FileTable files,
                   const std::string& remoteIp);
  // The session accepted: its tokens given, and the watch for a sender that goes quiet.
  void acceptSession();

  // Whether the session with this id is the one open now.
  bool isOpen(const std::string& sessionId) const { return _session.find(sessionId) != nullptr; }
  // Removes the empty folders of closed sessions none of whose uploads is under way.
  void tidyFoldersIfIdle();

  // Removes the session with this id on the next turn of the loop (after the current answer).
  void scheduleClose(std::string sessionId);
  // A prepare request from the session's own sender that finds it gone closes the session
  // (SessionWatch::senderCameBack) and gives true; false leaves the session as it is.
  bool closeIfItsSenderCameBack(const std::string& ip);
  // The watch's times: each check runs when it is due (unless its timer is armed again).
  void checkAfter(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration delay,
                  void (ReceiveController::*check)());
  void checkIdleSession();
  void checkStall();
  void closeStalledSession();

  boost::asio::any_io_executor _executor;
  ServerUtils& _serverUtils;
  const ProcessValues& _values;
  ReceiveSettings _settings;
  ReceiveSession _session;
  SessionWatch _watch;
  OfferDecision _decision;
  UploadReceiver _uploads;
  FolderTidying _folders;
  boost::asio::steady_timer _idleTimer;
  boost::asio::steady_timer _stallTimer;
  // Set for a process that only shares: every offer is refused, and this hears of it.
  std::optional<std::function<void(const std::string& ip)>> _offersRefused;
  OfferBudget _offerBudget;
  Lifetime _lifetime;
};

}  // namespace skiffline
