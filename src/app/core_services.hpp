#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/nearby_devices_route.hpp"
#include "client/http_client.hpp"
#include "controller/skiffline_controller.hpp"
#include "decision/decision_port.hpp"
#include "decision/decisions.hpp"
#include "discovery/register_route.hpp"
#include "model/device.hpp"
#include "receive/receive_controller.hpp"
#include "security/context_pool.hpp"
#include "security/security_service.hpp"
#include "server/server_service.hpp"
#include "app/trust_gate.hpp"
#include "store/kept_identity.hpp"
#include "store/trusted_devices.hpp"
#include "transfers/transfers_service.hpp"
#include "util/expiry_cache.hpp"
#include "util/process_values.hpp"
#include "util/single_listener_channel.hpp"
#include "util/worker_pool.hpp"
#include "web_send/send_controller.hpp"

namespace skiffline {

// The core of the process: every object it is made of, built here in start order and handed
// its collaborators. There is one of each per process, and this is the one place that makes
// them: the event loop and its thread, the device's security context, the channel of
// discovered devices, the outbound clients, the server with the receive, register and web-send routes,
// the transfers the screen follows, the expiry cache and the controller. Every entry point (the window,
// the headless mode) starts its core through this.
// How the core of this process runs; the defaults are the app's.
struct CoreSettings {
  std::chrono::steady_clock::duration announcementPeriod = kAnnouncementPeriod;
  // Who answers the questions about offers and browsers; none: every one is accepted, as the
  // headless daemon does. It must outlive the core.
  DecisionPort* decisionPort = nullptr;
  // How many questions may wait, and how long one waits for its answer.
  DecisionLimits decisionLimits{};
  // False for a process that only sends (the terminal's sender): no server is started, and
  // this device announces itself as the one it would be with a server on the usual port.
  bool serve = true;
  // This device's alias for the run, as its user chose it; empty: a new one.
  std::string alias{};
  // This device's identity kept from earlier runs; none: new key pairs for this run.
  std::optional<KeptIdentity> identity{};
  // The devices the user trusts: their offers, proven by key, are accepted without asking.
  // None: nobody is trusted. It must outlive the core.
  const TrustedDevices* trusted = nullptr;
};

// How long a stop waits for the connections it closed to end (their uploads to remove their
// partial files) before the loop ends regardless.
inline constexpr std::chrono::seconds kStopGrace{5};

class CoreServices {
 public:
  // `values` holds the folders already; the controller's start sets the alias in it.
  explicit CoreServices(ProcessValues& values, CoreSettings settings = {});
  CoreServices(const CoreServices&) = delete;
  CoreServices& operator=(const CoreServices&) = delete;
  // Stops the loop and joins its thread; what is still under way on it is dropped.
  ~CoreServices();

  // Runs the loop on its thread and starts the controller: the alias is set when this
  // returns; keys, server and discovery come up on the core thread meanwhile. `report` hears
  // how the start ended (SkifflineController::startServer).
  void start(SkifflineController::StartReport report = {});

  // Ends the run, on the core thread (it may be called from any thread, or from a handler on
  // that thread): the server stops accepting and closes every connection, so the uploads under
  // way fail and remove their partial files; once the last connection has ended (kStopGrace at
  // most), the loop ends, and whatever else is pending on it (discovery, the periodic tick) is
  // dropped with it. Calls after the first do nothing.
  void stop();
  // From now on SIGTERM and SIGINT stop the run (stop(), with a line in the log), and then
  // `stopping` runs, on the core thread, with the signal's number. Call it before start(): a signal that comes before the
  // loop runs waits for it, rather than ending the process on the spot.
  void stopOnSignals(std::function<void(int)> stopping = {});
  // Waits until the core thread has ended: after stop(), or when it was never started.
  void join();

  // From now on (on the core thread, soon after the call, from any thread): this device
  // announces and serves under `alias`, and puts the files of the next offers into `folder`.
  void rename(std::string alias);
  void changeDestination(std::string folder);

  boost::asio::io_context& loop() { return _loop; }
  ProcessValues& values() { return _values; }
  // The one controller.
  const std::shared_ptr<SkifflineController>& controller() const { return _controller; }
  ServerService& serverService() { return _serverService; }
  // The outbound client (made on first use, which waits for this run's identity).
  HttpClient httpClient() { return _httpClientCollection.client(); }
  ReceiveController& receiveController() { return _receiveController; }
  // What this device shares with browsers; core thread.
  WebShare& webShare() { return _sendController.share(); }
  // The fingerprint this device announces; blocks until its key pair is made. Throws
  // OpenSslError when it cannot be.
  Fingerprint fingerprint() { return _securityContext.get().fingerprint(); }
  // The fingerprint of the certificate the server presents; empty before it started. Core
  // thread.
  const std::string& serverFingerprint() const { return _serverFingerprint; }
  // The key pairs this run uses, to keep them from now on; none while the server has not
  // started (it has no key pair yet). Any thread.
  std::optional<KeptIdentity> runningIdentity() {
    std::unique_lock lock(_serverContextMutex);
    if (_serverContext.certificateHash.empty()) return std::nullopt;
    auto server = _serverContext;
    lock.unlock();
    return KeptIdentity{.server = std::move(server), .device = _securityContext.get()};
  }

 private:
  void runLoop();
  // The server's context or the device's own: the kept one, else the next one made.
  StoredSecurityContext takeContext(bool forServer);
  boost::asio::awaitable<void> stopOnCoreThread();

  ProcessValues& _values;
  CoreSettings _settings;
  // The hint tells Asio that only one thread runs the loop, so it skips locking.
  boost::asio::io_context _loop{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
  // Where received small files are written (none in a process that does not serve), and where
  // large files to send are read a piece ahead. After the loop: their jobs hand their results
  // to the loop, so they are joined while the loop still exists.
  std::unique_ptr<WorkerPool> _fileWork;
  // A piece is read every few hundred microseconds while the loop sends the one before: waking
  // a worker for it costs the loop less than a worker looking all the while costs a core.
  static constexpr std::size_t kReadAheadThreads = 2;
  WorkerPool _readAhead;
  std::unique_ptr<boost::asio::signal_set> _signals;
  // The server's context and the device's own (only the latter in a process that does not
  // serve), made side by side from the moment the core is made: the server takes the first
  // done, the device's own the next.
  // None when the identity is kept.
  std::unique_ptr<SecurityContextPool> _contexts;
  LazySecurityContext _securityContext;
  SingleListenerChannel<Device> _streamController;
  HttpClientCollection _httpClientCollection;
  AcceptEverything _acceptEverything;
  // Before whoever answers, when some devices are trusted.
  std::unique_ptr<TrustGate> _trustGate;
  Decisions _decisions;
  ServerService _serverService;
  ReceiveController _receiveController;
  RegisterRoute _registerRoute;
  SendController _sendController;
  NearbyDevicesRoute _nearbyDevices{
      [this] { return _controller ? _controller->devices().items() : std::vector<Device>{}; }};
  TransfersService _transfers;
  ExpiryCache _expiryCache;
  std::shared_ptr<SkifflineController> _controller;
  std::thread _thread;
  std::string _serverFingerprint;
  std::mutex _serverContextMutex;
  StoredSecurityContext _serverContext;
  std::atomic<bool> _stopping{false};
  // Removes what a process killed mid-upload left in the destination folder; last, so it is
  // stopped and joined first.
  std::jthread _leftoverSweep;
};

}  // namespace skiffline
