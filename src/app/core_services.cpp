#include "app/core_services.hpp"

#include <csignal>
#include <exception>
#include <iostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "receive/leftover_partial_files.hpp"
#include "transfers/browser_downloads.hpp"
#include "util/exception_text.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

const char* signalName(int number) {
  // Two outcomes are enough: stopOnSignals() registers SIGINT and SIGTERM alone.
  return number == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

CoreServices::CoreServices(ProcessValues& values, CoreSettings settings)
    : _values(values),
      _settings(settings),
      _work(_loop.get_executor()),
      _fileWork(settings.serve ? std::make_unique<WorkerPool>(
                                     WorkerPool::optionsFor(std::thread::hardware_concurrency()))
                               : nullptr),
      _readAhead(WorkerPool::Options{.threads = kReadAheadThreads}),
      _contexts(settings.identity ? nullptr
                                  : std::make_unique<SecurityContextPool>(
                                        settings.serve ? 2 : 1,
                                        SecurityContextPool::makersFor(settings.serve ? 2 : 1))),
      _securityContext([this] { return takeContext(false); }),
      _httpClientCollection(
          [this]() -> const StoredSecurityContext& { return _securityContext.get(); }),
      _trustGate(settings.trusted == nullptr
                     ? nullptr
                     : std::make_unique<TrustGate>(settings.decisionPort != nullptr
                                                       ? *settings.decisionPort
                                                       : _acceptEverything,
                                                   *settings.trusted)),
      _decisions(_loop.get_executor(),
                 _trustGate ? *_trustGate
                 : settings.decisionPort != nullptr ? static_cast<DecisionPort&>(*settings.decisionPort)
                                                    : _acceptEverything,
                 settings.decisionLimits),
      _serverService(_loop.get_executor(), _values,
                     {.makeSecurityContext =
                          [this] {
                            auto context = takeContext(true);
                            _serverFingerprint = context.certificateHash;
                            const std::lock_guard lock(_serverContextMutex);
                            _serverContext = context;
                            return context;
                          }}),
      _receiveController(_loop.get_executor(), _serverService.serverUtils(), _values,
                         ReceiveSettings{.decisions = &_decisions,
                                         .showToken = resolveShowToken(),
                                         .fileWork = _fileWork.get()}),
      _registerRoute(_serverService.serverUtils(), _streamController),
      _sendController(_serverService.serverUtils(), _loop.get_executor(), &_decisions),
      _transfers(_loop.get_executor(), systemClock(), _receiveController.session(),
                 [this](const std::string& sessionId) {
                   return _receiveController.cancelByUser(sessionId);
                 }),
      _expiryCache(systemClock(), kDeviceCacheCapacity) {
  // Receive and register routes first: they are tried before the web-send ones.
  _serverService.addRoutes(_receiveController);
  _serverService.addRoutes(_registerRoute);
  _serverService.addRoutes(_sendController);
  _serverService.addRoutes(_nearbyDevices);
  // Nothing runs on the loop yet: following from here misses no download.
  followBrowserDownloads(_sendController.share(), _transfers);
  log::batchLinesOn(_loop);
  auto& utils = _serverService.serverUtils();
  _controller = std::make_shared<SkifflineController>(ControllerOptions{
      .core = _loop.get_executor(),
      .values = &_values,
      .cache = &_expiryCache,
      .transfers = &_transfers,
      .tickPeriod = settings.announcementPeriod,
      .alias = settings.alias,
      .startServer = [this] { _serverService.startServerFromSettings(); },
      .share = &_sendController.share(),
      .fileWork = &_readAhead,
      .discovery = {
          .serverState =
              [this, &utils] {
                auto state = utils.getStateOrNull();
                if (!state && !_settings.serve)
                  state = ServerState{.alias = _values.deviceAlias, .port = kServerPort};
                return state;
              },
          .securityContext = [this]() -> const StoredSecurityContext& {
            return _securityContext.get();
          },
          .httpClient = [this] { return _httpClientCollection.client(); },
          .channel = &_streamController,
      },
  });
}

StoredSecurityContext CoreServices::takeContext(bool forServer) {
  if (_settings.identity) return forServer ? _settings.identity->server : _settings.identity->device;
  return _contexts->take();
}

// The thread must have ended before the members go, since handlers on the loop use them, and a
// std::thread destroyed while joinable terminates the process. Never destroy this object on the
// core thread, which cannot join itself.
CoreServices::~CoreServices() {
  _loop.stop();
  join();
}

void CoreServices::join() {
  if (_thread.joinable()) _thread.join();
}

void CoreServices::rename(std::string alias) {
  boost::asio::post(_loop, [this, alias = std::move(alias)] {
    _values.deviceAlias = alias;
    auto& utils = _serverService.serverUtils();
    if (auto state = utils.getStateOrNull()) {
      state->alias = alias;
      utils.served(std::move(state));
    }
  });
}

void CoreServices::changeDestination(std::string folder) {
  boost::asio::post(_loop, [this, folder = std::move(folder)] {
    _values.defaultDestinationDirectory = folder;
  });
}

void CoreServices::stop() {
  // exchange() hands back the old value, so when several threads call at once just one gets past
  // this line.
  if (_stopping.exchange(true)) return;
  boost::asio::co_spawn(_loop, stopOnCoreThread(), [this](std::exception_ptr error) {
    if (error) {
      std::cerr << "Skiffline: the stop failed: " << describeException(error) << std::endl;
    }
    // Reached after a failed stop too. The work guard would otherwise keep run() waiting for ever.
    _loop.stop();
  });
}

void CoreServices::stopOnSignals(std::function<void(int)> stopping) {
  _signals = std::make_unique<boost::asio::signal_set>(_loop, SIGTERM, SIGINT);
  _signals->async_wait([this, stopping = std::move(stopping)](
                           const boost::system::error_code& error, int number) {
    if (error) return;
    log::server()->info("{} received; stopping.", signalName(number));
    stop();
    if (stopping) stopping(number);
  });
}

boost::asio::awaitable<void> CoreServices::stopOnCoreThread() {
  co_await _serverService.stopServer(kStopGrace);
}

// Call it once: assigning to _thread while it is joinable would terminate the process.
void CoreServices::start(SkifflineController::StartReport report) {
  _thread = std::thread([this] { runLoop(); });
  // On a thread of its own: a big destination folder must not hold up the server's start.
  _leftoverSweep =
      std::jthread([folder = _values.defaultDestinationDirectory](const std::stop_token& stop) {
        sweepLeftoverPartialFiles(folder, stop);
      });
  if (_settings.serve) {
    _controller->startServer(std::move(report));
  } else {
    _controller->startWithoutServer(std::move(report));
  }
}

// An error that escapes a handler is printed and the loop goes on: one failed start (a port
// in use) must not take the window down with it.
void CoreServices::runLoop() {
  for (;;) {
    try {
      // run() may be called again after an exception without a restart, and carries on with the
      // handlers still queued. With the work guard held, a normal return means that the loop was
      // stopped.
      _loop.run();
      return;
    } catch (...) {
      std::cerr << "Skiffline: uncaught asynchronous error: "
                << describeException(std::current_exception()) << std::endl;
    }
  }
}

}  // namespace skiffline
