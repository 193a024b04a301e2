#include "controller/skiffline_controller.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/http_client.hpp"
#include "controller/shared_files.hpp"
#include "model/dto/file_dto.hpp"
#include "util/exception_text.hpp"
#include "util/logging.hpp"
#include "util/secure_random.hpp"
#include "util/utf8.hpp"

namespace skiffline {

namespace asio = boost::asio;

namespace {

// Runs inside the constructor's initializer list, so a null cache throws here before _cache is
// bound to what it points at. A null transfers or share is allowed.
ControllerOptions checked(ControllerOptions options) {
  if (!options.core || options.values == nullptr || options.cache == nullptr ||
      !options.startServer)
    throw std::invalid_argument("SkifflineController needs its executor, values, cache and start");
  return options;
}

}  // namespace

SkifflineController::SkifflineController(ControllerOptions options)
    : _options(checked(std::move(options))), _cache(*_options.cache) {}

// Members go in reverse order of declaration: the walk pool first, which stops and joins its
// thread, then _lifetime, whose guards the posted handlers test, and only later the lists and
// options.
SkifflineController::~SkifflineController() = default;

std::string SkifflineController::generateRandomString() {
  return randomAlphanumeric(kAliasRandomLength);
}

std::string SkifflineController::makeAlias() {
  return std::string(kAliasPrefix) + generateRandomString();
}

void SkifflineController::startServer(StartReport report) {
  beginStart(true, std::move(report));
}

void SkifflineController::startWithoutServer(StartReport report) {
  beginStart(false, std::move(report));
}

void SkifflineController::beginStart(bool withServer, StartReport report) {
  _options.values->deviceAlias = _options.alias.empty() ? makeAlias() : _options.alias;
  registerFileDtoMapper();
  asio::co_spawn(_options.core, start(withServer), [report = std::move(report)](std::exception_ptr error) {
    // Nobody waits for the start, so a failure is reported the way any unhandled
    // asynchronous error of the process would be (in the log: a terminal command that says it
    // in its own words has the log silenced). The window stays up with an empty list.
    if (error) {
      log::server()->error("Unhandled error in controller start: {}", describeException(error));
    }
    if (report) report(error);
  });
}

asio::awaitable<void> SkifflineController::start(bool withServer) {
  // Blocks the core thread for the key generation; nothing else of ours runs yet.
  if (withServer) _options.startServer();
  // Made before the tick is spawned, because tick uses _multicast without a check. When
  // startServer throws, this line is not reached, _multicast stays null and makeSender returns
  // null.
  _multicast = std::make_unique<MulticastService>(
      DeviceInfoResult{kAnnouncedDeviceType, std::string(kThisDeviceModel)}, _options.discovery);
  asio::co_spawn(_options.core, tickEvery(_options.tickPeriod), [](std::exception_ptr error) {
    if (error) {
      log::multicast()->warn("The periodic announcement stopped: {}", describeException(error));
    }
  });
  co_await _multicast->startListener([this](Device device) { merge(std::move(device)); });
}

asio::awaitable<void> SkifflineController::tickEvery(std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Never cancelled: the timer lives as long as the process.
  for (;;) {
    // The wait comes before the tick, so the first tick falls one full period after the start.
    // With the default 5 seconds and a 30 second lifetime, a silent device leaves the list roughly
    // 30 to 35 seconds after it was last heard.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    tick();
  }
}

void SkifflineController::tick() {
  // Not waited for: a slow or failed announcement must not hold up the removal.
  asio::co_spawn(_options.core, _multicast->sendAnnouncement(), [](std::exception_ptr error) {
    if (error) log::multicast()->warn("Announcement failed: {}", describeException(error));
  });
  removeExpired();
}

void SkifflineController::merge(Device device) {
  // Cut before the cache entry is made: removeExpired looks up the alias stored in the list, so
  // both must be the same cut text or the device would be dropped at the next tick.
  device.alias = truncateUtf8(device.alias, kMaxAliasCharacters);
  // Keyed by alias: two devices sharing one keep each other listed, which is how peers
  // have always behaved. Refreshed before the list changes, so observers told of the
  // change already find the registry whole.
  _cache.create(device.alias, "", kDeviceLifetime);
  const auto heard = ++_merges;
  const auto& items = _devices.items();
  // Either match is enough, so a device that returns with a new ip, or a new fingerprint at a
  // known ip, takes over the old row instead of adding a second one.
  const auto match = std::find_if(items.begin(), items.end(), [&](const Device& listed) {
    return listed.fingerprint == device.fingerprint || listed.ip == device.ip;
  });
  if (match != items.end()) {
    const auto index = static_cast<std::size_t>(match - items.begin());
    _heardAt[index] = heard;
    _devices.replaceAt(index, std::move(device));
    return;
  }
  if (items.size() >= kMaxNearbyDevices) {
    // With _heardAt at {7, 3, 9} the smallest value is at position 1, so that device goes; the
    // newcomer, heard as 10, is appended and leaves {7, 9, 10}.
    const auto oldest = static_cast<std::size_t>(
        std::min_element(_heardAt.begin(), _heardAt.end()) - _heardAt.begin());
    _heardAt.erase(_heardAt.begin() + static_cast<std::ptrdiff_t>(oldest));
    _devices.eraseAt(oldest);
  }
  _heardAt.push_back(heard);
  _devices.append(std::move(device));
}

void SkifflineController::removeExpired() {
  std::size_t kept = 0;
  _devices.removeWhereAt([&](std::size_t index, const Device& device) {
    if (!_cache.read(device.alias)) return true;
    // Closes the gaps in step with the list. If the second of four entries has expired, positions
    // 0, 2 and 3 are written to 0, 1 and 2, and the resize leaves 3. This relies on positions
    // coming in ascending order, counted as before the removal.
    _heardAt[kept++] = _heardAt[index];
    return false;
  });
  _heardAt.resize(kept);
}

void SkifflineController::cancelTransfer(std::string transferId) {
  asio::post(_options.core, [this, id = std::move(transferId)] {
    if (_options.transfers != nullptr) _options.transfers->cancel(id);
  });
}

void SkifflineController::sendFiles(SendTarget target, std::vector<std::string> paths) {
  // The walk reads the disk, perhaps a big tree or a slow one: not on the core thread, where
  // every transfer and the discovery would wait for it.
  asio::post(_walks, [this, alive = _lifetime.guard(), target = std::move(target),
                      paths = std::move(paths)]() mutable {
    std::vector<OfferedFile> files;
    try {
      files = collectOfferedFiles(paths);
    } catch (const std::exception& error) {
      log::httpClient()->warn("Cannot send files: {}", error.what());
      return;
    }
    asio::post(_options.core,
               [this, alive, target = std::move(target), files = std::move(files)]() mutable {
                 if (alive) startSending(std::move(target), std::move(files));
               });
  });
}

void SkifflineController::shareFiles(std::vector<std::string> paths, bool autoAccept,
                                     ShareReport report) {
  asio::post(_walks, [this, alive = _lifetime.guard(), paths = std::move(paths), autoAccept,
                      report = std::move(report)]() mutable {
    SharingStarted started;
    std::vector<SharedFile> files;
    try {
      files = sharedFilesOf(collectOfferedFiles(paths));
      started.files = files.size();
      // An empty result counts as a failure, so share is not called below and whatever was shared
      // before stays as it is.
      if (files.empty()) started.error = "Nothing to share: the folders hold no files";
    } catch (const std::exception& error) {
      started.error = error.what();
    }
    asio::post(_options.core, [this, alive, files = std::move(files), autoAccept, started,
                               report = std::move(report)]() mutable {
      if (!alive) return;
      if (started.error.empty() && _options.share) _options.share->share(std::move(files), autoAccept);
      if (!_options.share) started.error = "This device serves no browsers";
      if (report) report(started);
    });
  });
}

void SkifflineController::stopSharing() {
  asio::post(_options.core, [this, alive = _lifetime.guard()] {
    if (alive && _options.share) _options.share->stopSharing();
  });
}

void SkifflineController::sendText(SendTarget target, std::string text) {
  std::vector<OfferedFile> files;
  try {
    files.push_back(offeredText(std::move(text)));
  } catch (const BadTextMessage& error) {
    log::httpClient()->warn("Cannot send the message: {}", error.what());
    return;
  }
  asio::post(_options.core, [this, alive = _lifetime.guard(), target = std::move(target),
                             files = std::move(files)]() mutable {
    if (alive) startSending(std::move(target), std::move(files));
  });
}

void SkifflineController::startSending(SendTarget target, std::vector<OfferedFile> files) {
  auto sender = makeSender(std::move(target), std::move(files));
  if (!sender) {
    log::httpClient()->warn("Cannot send files before discovery has started");
    return;
  }
  if (auto* transfers = _options.transfers) {
    const auto id = sender->transfer().id;
    // The cancel action holds the sender weakly, so a transfer still listed after its sending
    // ended does not keep the sender in memory.
    transfers->addOutgoing(sender->transfer(), [weak = std::weak_ptr<FileSender>(sender)] {
      if (auto alive = weak.lock()) alive->cancel();
    });
    // Subscribed before run is spawned, so no event of the run is missed. The callback carries the
    // id and not the sender, which would otherwise own itself through its own callback.
    sender->onEvent(
        [transfers, id](const TransferEvent& event) { transfers->applyOutgoing(id, event); });
  }
  // The completion handler's copy of sender keeps the object alive until run has ended, since run
  // works on it without owning it.
  asio::co_spawn(_options.core, sender->run(), [sender](std::exception_ptr error) {
    if (error) log::httpClient()->warn("Sending files failed: {}", describeException(error));
  });
}

std::shared_ptr<FileSender> SkifflineController::makeSender(SendTarget target,
                                                           std::vector<OfferedFile> files) {
  if (!_multicast) return nullptr;
  return std::make_shared<FileSender>(newUuidV4(), std::move(target), _multicast->describeSelf(),
                                      std::move(files), _options.discovery.httpClient().tls(),
                                      SenderOptions{.reads = _options.fileWork});
}

void SkifflineController::refresh() {
  asio::post(_options.core, [this] {
    _heardAt.clear();
    _devices.clear();
  });
}

}  // namespace skiffline
