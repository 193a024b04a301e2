/*
 * Carries out one send from the command line, blocking the caller until it is over. The paths are
 * first gathered into a list of files; then the receiver is settled, either read directly as an
 * address or looked up by listening for a device with that alias. The search and the transfer run
 * one after the other, each on an event loop of its own, and both present the same alias and key
 * pair. Problems met before the transfer end as a usage error, and after it the exit status tells
 * whether everything was sent.
 */
#include "app/send_command.hpp"

#include <csignal>
#include <optional>
#include <ostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/send_progress.hpp"
#include "client/file_sender.hpp"
#include "client/http_client_provider.hpp"
#include "controller/skiffline_controller.hpp"
#include "discovery/multicast_provider.hpp"
#include "model/dto/file_dto.hpp"
#include "security/context_pool.hpp"
#include "security/security_service.hpp"
#include "util/secure_random.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;

// "10.0.0.5", "10.0.0.5:53317", "fe80::1", "[fe80::1]:53317"; none when it is no address.
std::optional<SendTarget> addressTarget(const std::string& text) {
  boost::system::error_code ec;
  // The whole text is tried as an address before any splitting: cutting "fe80::1" at its last
  // colon would leave the host "fe80:" and the port 1.
  if (asio::ip::make_address(text, ec); !ec) return SendTarget{.address = text};
  std::string host = text;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    // For "[fe80::1]:53317" the "]:" is found at index 8, so the host is the 7 characters from
    // index 1 and the port starts at index 10. Brackets without a port give no target.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Digits alone, five at most, so std::stoul can neither throw nor overflow. Text with neither a
  // bracket nor a colon leaves the port empty and ends here, which makes the caller treat it as an
  // alias.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto number = std::stoul(port);
  if (number < 1 || number > 65535) return std::nullopt;
  // "laptop:53317" has a good port but no address before it, so it too is looked up as an alias.
  if (asio::ip::make_address(host, ec); ec) return std::nullopt;
  return SendTarget{.address = host, .port = static_cast<std::uint16_t>(number)};
}

// This device as it describes itself to the receiver; it runs no server of its own.
DeviceDescription describeSender(const std::string& alias, const StoredSecurityContext& identity) {
  return DeviceDescription{
      .alias = alias,
      .deviceModel = std::string(kOwnDeviceModel),
      .deviceType = kOwnDeviceType,
      .fingerprint = identity.certificateHash,
      .port = kDefaultPeerPort,
  };
}

// Listens for announcements (and announces itself once, asking to be answered) until a device
// named `alias` is heard or `wait` has passed.
std::optional<Device> findByAlias(const std::string& wanted, std::chrono::seconds wait,
                                  const std::string& ownAlias, LazySecurityContext& identity) {
  // This loop serves the search alone. It ends at the first match, at the time limit or when the
  // listener fails; in the last two cases the result is empty.
  asio::io_context loop{1};
  SingleListenerChannel<Device> channel;
  const ServerState announced{.alias = ownAlias, .port = kDefaultPeerPort};
  MulticastService discovery(
      {kOwnDeviceType, std::string(kOwnDeviceModel)},
      {.serverState = [&] { return announced; },
       .securityContext = [&]() -> const StoredSecurityContext& { return identity.get(); },
       .httpClient = [&] { return createClient(identity.get()); },
       .channel = &channel});
  std::optional<Device> found;
  asio::steady_timer giveUp(loop, wait);
  giveUp.async_wait([&](boost::system::error_code) { loop.stop(); });
  asio::co_spawn(loop, discovery.startListener([&](Device device) {
    // The alias must match exactly, case included. The first match is kept, even if another device
    // with the same alias is heard before the loop has stopped.
    if (found || device.alias != wanted) return;
    found = std::move(device);
    loop.stop();
  }),
                 [&loop](std::exception_ptr error) {
                   // Nothing to listen on: no alias can be heard; the wait ends it.
                   if (error) loop.stop();
                 });
  loop.run();
  return found;
}

}  // namespace

int runSendCommand(const SendCommand& command, std::ostream& out, std::ostream& err,
                   bool terminal) {
  registerFileDtoMapper();
  // This device's key pair is made while the folders are walked; the first of two done is taken.
  SecurityContextPool contexts(1, SecurityContextPool::makersFor(1));
  LazySecurityContext identity([&contexts] { return contexts.take(); });
  std::vector<OfferedFile> files;
  try {
    files = collectOfferedFiles(command.paths);
  } catch (const NoSuchFile& error) {
    err << "skiffline send: " << error.what() << std::endl;
    return kSendUsageError;
  }
  if (files.empty()) {
    err << "skiffline send: nothing to send: the folders hold no files" << std::endl;
    return kSendUsageError;
  }
  const auto ownAlias = std::string(kAliasPrefix) + randomAlphanumeric(kAliasRandomLength);
  // An address takes precedence: an alias that reads as one is never searched for.
  auto target = addressTarget(command.to);
  if (!target) {
    const auto device = findByAlias(command.to, command.wait, ownAlias, identity);
    if (!device) {
      err << "skiffline send: no device named \"" << command.to << "\" was heard within "
          << command.wait.count() << " s" << std::endl;
      return kSendUsageError;
    }
    // The port comes from the other device's announcement and is checked before the cast below,
    // which would turn 65616 into 80.
    if (device->port < 1 || device->port > 65535) {
      err << "skiffline send: " << command.to << " announces a port no server can have"
          << std::endl;
      return kSendUsageError;
    }
    // Here the protocol and alias are those the device announced; a target typed as an address
    // keeps SendTarget's defaults for them.
    target = SendTarget{.address = device->ip,
                        .port = static_cast<std::uint16_t>(device->port),
                        .https = device->https,
                        .alias = device->alias};
  }

  asio::io_context loop{1};
  FileSender sender(newUuidV4(), *target, describeSender(ownAlias, identity.get()),
                    std::move(files),
                    std::make_shared<asio::ssl::context>(makeClientTlsContext(identity.get())));
  SendProgress progress(out, terminal);
  sender.onFileChange([&](const std::string& fileId, const TransferFile& file) {
    progress.fileChanged(fileId, file);
  });
  sender.onProgress(
      [&](const std::string& fileId, std::uint64_t bytes) { progress.moved(fileId, bytes); });
  // Ctrl-C cancels: the receiver is told, and removes what it has of the file under way.
  asio::signal_set interrupt(loop, SIGINT, SIGTERM);
  interrupt.async_wait([&](boost::system::error_code ec, int) {
    // The wait also ends with an error when the finished transfer cancels it below, and then there
    // is nothing left to cancel.
    if (!ec) sender.cancel();
  });
  // This handler runs however the coroutine ends. The outcome is read from sender.transfer() once
  // the loop has returned.
  asio::co_spawn(loop, sender.run(), [&](std::exception_ptr) {
    interrupt.cancel();
    loop.stop();
  });
  loop.run();

  const auto& transfer = sender.transfer();
  if (!transfer.message.empty()) err << "skiffline send: " << transfer.message << std::endl;
  progress.summary(transfer);
  // Any end state other than done, a cancelled transfer included, gives kSendNotAllSent.
  return transfer.state == TransferState::done ? kSendAllSent : kSendNotAllSent;
}

}  // namespace skiffline
