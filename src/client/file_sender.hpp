#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "client/offered_files.hpp"
#include "client/peer_connection.hpp"
#include "model/dto/api_route_builder.hpp"
#include "model/device.hpp"
#include "model/device_description.hpp"
#include "model/state/transfer.hpp"

namespace skiffline {

// The port and protocol a peer is called on when the user names only its address.
inline constexpr std::uint16_t kDefaultPeerPort = 53317;

// A peer to send to: from a Device heard on the network, or an address the user typed.
struct SendTarget {
  std::string address;
  std::uint16_t port = kDefaultPeerPort;
  bool https = true;
  std::string alias{};  // shown; empty: the address stands in
};

// A device heard on the network as a target; none when it announces a port no server can have
// (a peer may announce anything, and such a port is not worth a connection).
std::optional<SendTarget> sendTargetOf(const Device& device);

struct SenderOptions {
  // A connection (and its TLS handshake) not made in this time is given up.
  std::chrono::steady_clock::duration connectLimit = std::chrono::seconds(10);
  // A receiver may ask its user before it answers a prepare.
  std::chrono::steady_clock::duration prepareLimit = std::chrono::seconds(30);
  // An upload that moves no byte for this long, or whose answer does not come, breaks off.
  std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(60);
  // The cancel call after a cancel.
  std::chrono::steady_clock::duration cancelLimit = std::chrono::seconds(10);
  // Bytes read from disk and written at once; memory does not grow with the file.
  std::size_t bufferBytes = 256 * 1024;
};

// Sends files to a peer through its receive routes, as any sender would: prepare-upload
// (send-request where the peer has only the first version of the routes), then each accepted
// file in order on one kept-alive connection, streamed from disk. It owns the transfer it keeps
// (files, states, bytes) and tells `onEvent` what changed: a file whenever its state changes
// and its bytes at most every 100 ms, the whole when it begins and ends. Runs on the loop that
// runs run(); cancel() may be called there at any time.
class FileSender {
 public:
  using Listener = std::function<void(const TransferEvent&)>;

  FileSender(std::string transferId, SendTarget target, DeviceDescription self,
             std::vector<OfferedFile> files, std::shared_ptr<boost::asio::ssl::context> tls,
             SenderOptions options = {});
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  void onEvent(Listener listener) { _onEvent = std::move(listener); }

  // The whole transfer; completes when it is done, failed or cancelled (it never throws).
  boost::asio::awaitable<void> run();
  // Stops the upload under way (its connection is cut) and tells the peer.
  void cancel();

  const Transfer& transfer() const { return _transfer; }

  // Why a prepare answered `status` ended the transfer, in the words the user reads.
  static std::string refusalText(unsigned status, const std::string& body);

 private:
  struct Accepted {
    std::optional<std::string> sessionId;  // none on the first version of the routes
    std::map<std::string, std::string> tokens;
    ApiVersion version = ApiVersion::v2;
  };

  boost::asio::awaitable<std::optional<Accepted>> prepare();
  boost::asio::awaitable<PeerAnswer> post(const std::string& target, const std::string& body,
                                          std::chrono::steady_clock::duration limit,
                                          std::size_t maxAnswerBytes = kMaxAnswerBytes);
  boost::asio::awaitable<void> upload(const OfferedFile& file, const Accepted& accepted);
  boost::asio::awaitable<void> sendBody(const OfferedFile& file, int fd);
  boost::asio::awaitable<void> tellCancel(const Accepted& accepted);
  // The kept-alive connection, opened again when it broke.
  boost::asio::awaitable<PeerConnection*> connection(std::chrono::steady_clock::duration limit);
  void setFile(const std::string& fileId, FileStatus status, std::string error = {});
  TransferState endStateOfFiles() const;
  void finish(TransferState state, std::string message = {});
  void tell(const TransferEvent& event) const;

  SendTarget _target;
  DeviceDescription _self;
  std::vector<OfferedFile> _files;
  std::shared_ptr<boost::asio::ssl::context> _tls;
  SenderOptions _options;
  Transfer _transfer;
  std::unique_ptr<PeerConnection> _connection;
  bool _cancelled = false;
  Listener _onEvent;
};

}  // namespace skiffline
