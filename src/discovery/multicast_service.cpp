#include "discovery/multicast_service.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include "model/dto/api_route_builder.hpp"
#include "model/dto/multicast_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "util/exception_text.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {

namespace asio = boost::asio;

namespace {

std::string peerDescription(const Device& peer) {
  return logSafe(peer.alias) + " (" + logSafe(peer.ip) +
         ", model: " + logSafe(peer.deviceModel.value_or("null")) + ")";
}

// The completion handler of everything discovery starts and does not wait for. Nothing
// in it is expected to fail; should something still throw, it is written down rather than
// lost, and discovery goes on.
auto logFailureOf(const char* what) {
  return [what](std::exception_ptr error) {
    if (error) log::multicast()->warn("{} failed: {}", what, logSafe(describeException(error)));
  };
}

MulticastDependencies withSystemDefaults(MulticastDependencies deps) {
  if (!deps.serverState || !deps.securityContext || !deps.httpClient || deps.channel == nullptr)
    throw std::invalid_argument("MulticastService needs its state, context, client and channel");
  if (!deps.interfaces) deps.interfaces = listSystemInterfaces;
  if (deps.clock == nullptr) deps.clock = &systemClock();
  return deps;
}

}  // namespace

DatagramReading readDatagram(std::string_view payload, std::string senderIp,
                             const Fingerprint& ownFingerprint) {
  MulticastDto dto;
  try {
    // Strict: malformed UTF-8, anything but one JSON object, or a missing alias or
    // fingerprint all fail here.
    dto = decodeJsonText<MulticastDto>(payload);
  } catch (const std::exception& error) {
    return BadDatagram{error.what()};
  }
  // Group datagrams loop back to us and our broadcast reaches our own network too; the
  // fingerprint is the only thing that tells them apart from a peer's.
  if (ownFingerprint.matches(dto.fingerprint)) return OwnDatagram{};
  const bool wantsAnswer = dto.announcement.value_or(false) || dto.announce.value_or(false);
  return HeardDevice{toDevice(dto, std::move(senderIp)), wantsAnswer};
}

MulticastService::MulticastService(DeviceInfoResult info, MulticastDependencies dependencies)
    : _info(std::move(info)),
      _deps(withSystemDefaults(std::move(dependencies))),
      _limiter(*_deps.clock),
      _answerBudget(*_deps.clock, kAnswerBudgetInterval, kAnswerBudgetBurst),
      _localNetworks(_deps.interfaces, *_deps.clock) {}

asio::awaitable<void> MulticastService::startListener(
    SingleListenerChannel<Device>::Listener listener) {
  if (_listening) {
    log::multicast()->info("Already listening to multicast");
    co_return;
  }
  _listening = true;
  _ownFingerprint = _deps.securityContext().fingerprint();

  const auto executor = co_await asio::this_coro::executor;
  co_await receiveBroadcast(
      [this, executor](std::string payload, std::string senderIp) {
        // Datagrams are handled side by side: an answer waiting for its register call
        // must not hold up the next datagram.
        asio::co_spawn(executor, handleDatagram(std::move(payload), std::move(senderIp)),
                       logFailureOf("Handling a datagram"));
      },
      _deps.interfaces);
  asio::co_spawn(executor, sendAnnouncement(), logFailureOf("Announcement"));
  if (!_deps.channel->subscribe(executor, std::move(listener))) {
    log::multicast()->debug("The device channel already has a listener; this one gets nothing");
  }
}

asio::awaitable<void> MulticastService::handleDatagram(std::string payload, std::string senderIp) {
  auto reading = readDatagram(payload, std::move(senderIp), _ownFingerprint);
  if (const auto* bad = std::get_if<BadDatagram>(&reading)) {
    log::multicast()->info("{}", logSafe(bad->error));
    co_return;
  }
  auto* heard = std::get_if<HeardDevice>(&reading);
  if (heard == nullptr) co_return;  // our own datagram
  // Published before any wait, so devices reach the channel in the order their
  // datagrams were handled.
  _deps.channel->add(heard->device);
  // A datagram without either flag is itself an answer; answering it would have two
  // devices answer each other for ever.
  if (!heard->wantsAnswer) co_return;
  auto& peer = heard->device;
  if (const auto reason = reasonNotToAnswer(peer)) {
    log::multicast()->debug("Not answering {}: {}", peerDescription(peer), *reason);
    co_return;
  }
  const Fingerprint from = peer.fingerprint;
  const auto answer = _limiter.decide(from);
  if (answer == AnswerLimiter::Answer::none) co_return;
  // Taken only once the fingerprint is let through, so the copies of one announcement cost
  // one token, not one each.
  if (!_answerBudget.take()) {
    if (answer == AnswerLimiter::Answer::registerCall) _limiter.callEnded(from);
    log::multicast()->debug("Not answering {}: too many answers lately", peerDescription(peer));
    co_return;
  }
  if (answer == AnswerLimiter::Answer::udpOnly) {
    co_await answerByUdp(peer);
    co_return;
  }
  bool registered = false;
  try {
    registered = co_await registerWith(peer);
  } catch (...) {
    _limiter.callEnded(from);
    throw;
  }
  _limiter.callEnded(from);
  if (registered) {
    log::multicast()->info("[RESPONSE/TCP] Announcement of {} via TCP", peerDescription(peer));
  } else {
    co_await answerByUdp(peer);
  }
}

std::optional<std::string_view> MulticastService::reasonNotToAnswer(const Device& peer) {
  if (!isCallablePort(peer.port)) return "its port cannot be called";
  if (!isAnswerablePort(peer.port)) return "its port is a well-known or a printing one";
  if (!_localNetworks.contains(peer.ip)) return "it is on none of our networks";
  return std::nullopt;
}

asio::awaitable<void> MulticastService::sendAnnouncement() {
  co_await sendBroadcast(getMulticastDto(true), _deps.interfaces);
}

asio::awaitable<bool> MulticastService::registerWith(const Device& peer) {
  try {
    const auto client = _deps.httpClient();
    co_await client.postJson(ApiRoute::register_.target(peer), toJson(getRegisterDto()));
    co_return true;
  } catch (const std::exception&) {
    // Every failure is treated alike (the client has logged which one it was): the peer
    // still learns of us through a UDP answer.
  }
  co_return false;
}

asio::awaitable<void> MulticastService::answerByUdp(const Device& peer) {
  co_await sendBroadcast(getMulticastDto(false), _deps.interfaces);
  log::multicast()->info("[RESPONSE/UDP] Announcement of {} with UDP because TCP failed",
                         peerDescription(peer));
}

std::string MulticastService::getMulticastDto(bool announcement) const {
  return boost::json::serialize(toJson(describeSelf(kUnknownAlias).toMulticastDto(announcement)));
}

RegisterDto MulticastService::getRegisterDto() const {
  return describeSelf(kRegisterAliasFallback).toRegisterDto();
}

DeviceDescription MulticastService::describeSelf(std::string_view aliasWithoutState) const {
  // Read once, so one message never mixes two states.
  const auto state = _deps.serverState();
  const bool https = !state || state->https;
  return DeviceDescription{
      .alias = state ? state->alias : std::string(aliasWithoutState),
      .deviceModel = _info.deviceModel,
      .deviceType = _info.deviceType,
      .fingerprint = _deps.securityContext().certificateHash,
      .port = state ? state->port : std::int64_t{kMulticastPort},
      .protocol = https ? ProtocolType::https : ProtocolType::http,
      .download = state && state->webSendState.has_value(),
  };
}

}  // namespace skiffline
