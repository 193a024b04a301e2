#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/http_client.hpp"
#include "discovery/answer_limiter.hpp"
#include "discovery/local_networks.hpp"
#include "discovery/multicast_sockets.hpp"
#include "model/device.hpp"
#include "model/device_description.hpp"
#include "model/device_type.hpp"
#include "model/dto/register_dto.hpp"
#include "model/fingerprint.hpp"
#include "model/state/server_state.hpp"
#include "model/state/stored_security_context.hpp"
#include "util/clock.hpp"
#include "util/single_listener_channel.hpp"
#include "util/token_bucket.hpp"

// The deciding side of discovery: what an announcement says, what a heard datagram means
// and how an announcing peer is answered. Moving the bytes is multicast_sockets' job.
namespace skiffline {

// What we announce as our alias before the server has a state to take it from.
inline constexpr std::string_view kUnknownAlias = "unknown alias";
// Peers have always been sent this text in a register call made before the server was up;
// we keep it rather than invent a third fall-back.
inline constexpr std::string_view kRegisterAliasFallback = "settings.alias";

// This device's kind and model as it announces them.
struct DeviceInfoResult {
  DeviceType deviceType = DeviceType::headless;
  std::string deviceModel{};
};

// The current server state, or none before the server has started.
using ServerStateReader = std::function<std::optional<ServerState>()>;
// The security context whose fingerprint we announce and whose certificate the outbound
// client presents.
using SecurityContextSource = std::function<const StoredSecurityContext&()>;
// The outbound client that registers with announcing peers.
using HttpClientSource = std::function<HttpClient()>;

// What the service reads from the world, handed in by the entry point (tests put their own
// in). `channel` is streamController, the one channel of discovered devices: every device
// heard of, whether by a discovery datagram or by a register request to our server, goes
// into it, and the nearby-device list is its only listener (core thread only). Left empty,
// `interfaces` is the system's and `clock` the system clock.
struct MulticastDependencies {
  ServerStateReader serverState{};
  SecurityContextSource securityContext{};
  HttpClientSource httpClient{};
  InterfaceLister interfaces{};
  SingleListenerChannel<Device>* channel = nullptr;
  Clock* clock = nullptr;
};

// What one received datagram turned out to be (see readDatagram).
struct HeardDevice {
  Device device;
  bool wantsAnswer = false;  // `announcement` or `announce` is true
};
struct OwnDatagram {};
struct BadDatagram {
  std::string error;
};
using DatagramReading = std::variant<HeardDevice, OwnDatagram, BadDatagram>;

// Reads one datagram: strict UTF-8 JSON object, a MulticastDto, then our own (matching
// fingerprint) or a Device with `senderIp` as its address. Never throws.
DatagramReading readDatagram(std::string_view payload, std::string senderIp,
                             const Fingerprint& ownFingerprint);

// Announces this device, listens for the announcements of others and answers them.
// Runs on the core thread; it lives as long as the io_context it listens on (for the
// whole run), since its listening sockets call back into it.
class MulticastService {
 public:
  explicit MulticastService(DeviceInfoResult info, MulticastDependencies dependencies = {});
  MulticastService(const MulticastService&) = delete;
  MulticastService& operator=(const MulticastService&) = delete;

  // Meant to be called once. Opens the listening sockets, starts the first announcement
  // without waiting for it and subscribes `listener` to the channel on the calling
  // executor; completes once subscribed. A second call logs "Already listening to
  // multicast" and subscribes nothing.
  boost::asio::awaitable<void> startListener(SingleListenerChannel<Device>::Listener listener);

  // One announcement (both flags true) to the group and every local broadcast address.
  // Never fails.
  boost::asio::awaitable<void> sendAnnouncement();

  // The compact JSON of the MulticastDto announcing this device, both flags `announcement`.
  std::string getMulticastDto(bool announcement) const;

  // The register message sent to announcing peers.
  RegisterDto getRegisterDto() const;

  // This device as it describes itself to peers it calls (register, prepare-upload).
  DeviceDescription describeSelf() const { return describeSelf(kRegisterAliasFallback); }

  bool listening() const { return _listening; }

  // Handles one datagram from start to end: read it, publish the device, answer it. An
  // announcement is answered at most once per fingerprint every kAnswerInterval, within the
  // budget shared by all answers (kAnswerBudgetBurst); not at all when its port is not
  // isAnswerablePort, nor when its sender is on none of our networks; and by UDP alone
  // while kMaxCallsInFlight calls are under way. The listening sockets call it for every
  // datagram they receive (the fuzz target directly).
  boost::asio::awaitable<void> handleDatagram(std::string payload, std::string senderIp);

 private:
  // This device as it announces itself, from the server state of this moment.
  DeviceDescription describeSelf(std::string_view aliasWithoutState) const;
  // The register call alone; false when it failed, whichever way.
  boost::asio::awaitable<bool> registerWith(const Device& peer);
  // The UDP answer to everyone, and its log line.
  boost::asio::awaitable<void> answerByUdp(const Device& peer);
  // Why an announcement from `peer` gets no answer whatever the limiter says; none when it
  // may get one.
  std::optional<std::string_view> reasonNotToAnswer(const Device& peer);

  DeviceInfoResult _info;
  MulticastDependencies _deps;
  bool _listening = false;
  Fingerprint _ownFingerprint;
  AnswerLimiter _limiter;
  TokenBucket _answerBudget;
  LocalNetworks _localNetworks;
};

}  // namespace skiffline
