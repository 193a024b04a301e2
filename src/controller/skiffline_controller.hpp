#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/file_sender.hpp"
#include "controller/observable_list.hpp"
#include "discovery/multicast_service.hpp"
#include "model/device.hpp"
#include "transfers/transfers_service.hpp"
#include "util/expiry_cache.hpp"
#include "util/lifetime.hpp"
#include "util/process_values.hpp"
#include "web_send/web_share.hpp"

namespace skiffline {

// Every alias of this program starts so; the rest is random and new in every run.
inline constexpr std::string_view kAliasPrefix = "TAMBLIX-";
inline constexpr std::size_t kAliasRandomLength = 6;
// How often we announce ourselves and drop the devices gone quiet.
inline constexpr std::chrono::seconds kAnnouncementPeriod{5};
// A device not heard for this long is dropped at the next tick.
inline constexpr std::chrono::seconds kDeviceLifetime{30};
// The list holds at most this many devices: a device heard past it takes the place of the one
// heard longest ago, so a flood of made-up devices cannot grow it (or the screen) for ever.
inline constexpr std::size_t kMaxNearbyDevices = 256;
// The expiry cache holds more aliases than the list holds devices, so the alias of a listed
// device is never pushed out before the device itself.
inline constexpr std::size_t kDeviceCacheCapacity = 4 * kMaxNearbyDevices;

// What the controller works with, handed in by the entry point (tests put their own in):
// the core's executor, the process's values (the alias is set here), the expiry cache that
// keeps devices fresh, how the server is started, and what discovery needs.
struct ControllerOptions {
  boost::asio::any_io_executor core{};
  ProcessValues* values = nullptr;
  ExpiryCache* cache = nullptr;
  // What is being received and sent; may be left out where no screen follows transfers.
  TransfersService* transfers = nullptr;
  std::chrono::steady_clock::duration tickPeriod = kAnnouncementPeriod;
  // The alias the user chose for this run; empty: a new one (makeAlias).
  std::string alias{};
  std::function<void()> startServer{};
  // What this device shares with browsers; may be left out where nothing is shared.
  WebShare* share = nullptr;
  // Where senders read the next piece of a large file meanwhile; none: on the core thread.
  WorkerPool* fileWork = nullptr;
  MulticastDependencies discovery{};
};

// The one controller of the application: it owns the alias, starts the server and the
// discovery, and keeps the list of nearby devices the screen shows.
//
// Threads: startServer() may be called from any thread (the GUI thread does); devices()
// and the registry steps belong to the core thread; refresh() may be called from any
// thread. The controller lives for the whole run: work it started on the core keeps
// pointing at it.
class SkifflineController {
 public:
  // Called on the core thread once the start has ended: with null once the listener is
  // subscribed, or with the failure that ended it.
  using StartReport = std::function<void(std::exception_ptr)>;

  // Makes the empty list; nothing else.
  explicit SkifflineController(ControllerOptions options);
  SkifflineController(const SkifflineController&) = delete;
  SkifflineController& operator=(const SkifflineController&) = delete;
  ~SkifflineController();

  // Sets the alias and enters the FileDto mapping before returning, so the screen can
  // show the alias at once; then, on the core thread: the server, the discovery service,
  // the periodic tick and the listener. A failure of the server start ends the start; it
  // is written to stderr as an unhandled error (and given to `report`). Called once.
  void startServer(StartReport report = {});
  // The same start for a device that runs no server (the terminal's sender): alias, discovery,
  // tick and listener. Called once, instead of startServer.
  void startWithoutServer(StartReport report = {});

  // Six characters drawn uniformly from the 62 letters and digits by a secure generator.
  static std::string generateRandomString();
  // A new alias: kAliasPrefix and generateRandomString().
  static std::string makeAlias();

  // The nearby devices, in the order first heard. Core thread only.
  ObservableList<Device>& devices() { return _devices; }

  // Empties the list on the core thread (the screen's Refresh). The expiry cache is not
  // touched, so a device comes back when it is next heard.
  void refresh();

  // The core's executor: what the controller's lists belong to.
  const boost::asio::any_io_executor& core() const { return _options.core; }

  // The transfers the screen follows (core thread only); null when there are none to follow.
  TransfersService* transfers() { return _options.transfers; }
  // What this device shares with browsers (core thread only); null where nothing is shared.
  WebShare* share() { return _options.share; }
  // Cancels a transfer from this side, on the core thread; any thread may call it.
  void cancelTransfer(std::string transferId);

  // Sends the files and folders at `paths` to `target`; any thread may call it. The folders
  // are walked on a thread of their own, the sending runs on the core thread. The transfer
  // shows among the transfers like an incoming one.
  void sendFiles(SendTarget target, std::vector<std::string> paths);
  // How a sharing began: the number of files shared, or why nothing is.
  struct SharingStarted {
    std::size_t files = 0;
    std::string error;  // empty when sharing
  };
  using ShareReport = std::function<void(const SharingStarted&)>;
  // Shares the files and folders at `paths` with the browsers on the network, in place of
  // what was shared; any thread may call it. The folders are walked on a thread of their own;
  // `report` hears the outcome on the core thread. Browsers wait for a decision unless
  // `autoAccept`.
  void shareFiles(std::vector<std::string> paths, bool autoAccept, ShareReport report = {});
  // Ends the sharing on the core thread (waiting browsers are declined); any thread may call it.
  void stopSharing();

  // Sends `text` to `target` as a text message; any thread may call it.
  void sendText(SendTarget target, std::string text);
  // A sender of `files` to `target` as this device, ready to run; core thread, once the start
  // has made discovery (null before).
  std::shared_ptr<FileSender> makeSender(SendTarget target, std::vector<OfferedFile> files);

  // What became of a device named by its address: listed, or why not (error not empty).
  using AddedReport = std::function<void(const Device& device, const std::string& error)>;
  // Reaches the device at `target` (info, then register) and lists it like a heard device; any
  // thread may call it. Once reached, it is asked again at every tick for the rest of the run,
  // which keeps it listed while it answers. `report` hears the outcome on the core thread.
  void addDeviceByAddress(SendTarget target, AddedReport report);

  // The registry's steps, run by the listener and the tick; core thread only.
  // merge: replaces the first entry with the device's fingerprint or ip in place, or
  // appends it (in place of the device heard longest ago when the list is full); then keeps
  // its alias alive for kDeviceLifetime. The alias is cut to kMaxAliasCharacters first.
  void merge(Device device);
  // Drops every entry whose alias has no live entry in the expiry cache.
  void removeExpired();

 private:
  void beginStart(bool withServer, StartReport report);
  boost::asio::awaitable<void> start(bool withServer);
  // The files found, sent on the core thread.
  void startSending(SendTarget target, std::vector<OfferedFile> files);
  boost::asio::awaitable<void> tickEvery(std::chrono::steady_clock::duration period);
  void tick();
  void reachAddedDevices();

  ControllerOptions _options;
  ExpiryCache& _cache;
  ObservableList<Device> _devices;
  // When each entry of _devices was last heard, by position: the merge that last touched it.
  std::vector<std::uint64_t> _heardAt;
  std::uint64_t _merges = 0;
  std::unique_ptr<MulticastService> _multicast;
  // The devices named by their address that answered once; asked again at every tick.
  std::vector<SendTarget> _addedDevices;
  Lifetime _lifetime;
  // Where the folders to send are walked, one send after another. Last, so a walk under way
  // ends before anything it hands its files to goes.
  boost::asio::thread_pool _walks{1};
};

}  // namespace skiffline
