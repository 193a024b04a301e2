#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/offered_files.hpp"
#include "client/peer_connection.hpp"
#include "client/upload_queue.hpp"
#include "decision/question.hpp"
#include "model/device.hpp"
#include "model/device_description.hpp"
#include "model/dto/api_route_builder.hpp"
#include "model/state/transfer.hpp"
#include "util/worker_pool.hpp"

namespace skiffline {

// The port and protocol a peer is called on when the user names only its address.
inline constexpr std::uint16_t kDefaultPeerPort = 53317;

// Uploads of one send that run at once, each on a connection of its own, and the uploads of
// small files each connection carries at once. One upload per connection leaves the link idle
// for a round trip (and the receiver idle for the sender's turn) at every file, and with many
// small files that wait is most of the time. Measured with bench/e2e_bench.sh (two network
// namespaces, a shared two-core machine, medians of 3), first one upload per connection, for
// 1 / 2 / 4 / 8 / 16 connections: 10,000 files of 4 KiB 8.3 / 5.1 / 4.2 / 4.6 / 6.3 s, the same
// with 2 ms added to each round trip 57 / 21 / 13 / 10 / 7.8 s, 500 files of 2 MiB 11.4 / 8.6 /
// 7.0 / 7.9 / 8.6 s. Eight connections keep most of what more would bring and stay well below
// the receiver's cap per address (64), which the window's sends and a browser on the same
// device share. The rest of the round trip goes to pipelining (kUploadsPerConnection).
inline constexpr std::size_t kUploadsAtOnce = 8;
// Uploads of small files a connection carries at once: the next one's request follows the
// previous one's without waiting for its answer, once the answer to an upload has kept the
// connection open (a receiver that closes after every answer gets one upload per connection,
// as it would without this). Answers come in the order of the requests; one
// that says the receiver closes the connection leaves the requests behind it unread (a server
// that closes reads no more), and they go again on a new connection. A connection that breaks
// leaves the uploads without an answer in doubt, and they fail (a token is good for one
// upload), as the one upload under way on a connection did before. Measured as above with
// eight connections, for 1 / 4 / 8 / 16 uploads on each, the small files with 2 ms round trips
// took 1.86 / 0.99 / 0.81 / 0.77 times rsync's time (medians of 3, run by run); on the plain
// link the cores were the limit, and it changed little. Once the receiver wrote small files on
// worker threads (15 cores), 8 / 16 / 32 / 64 took 0.91 / 0.58 / 0.51-0.53 / 0.49 times rsync's
// time with the round trips, and 0.53 / 0.53 / 0.44-0.50 / 0.48 on the plain link. With 4 KiB
// files, 64 requests fill the lane's buffer (SenderOptions::bufferBytes), which then bounds them.
inline constexpr std::size_t kUploadsPerConnection = 64;
// What the uploads under way may hold between them before the next file waits (one file
// may always go): enough to keep a link busy through a round trip between small files, while
// big ones go one after the other.
inline constexpr std::uint64_t kBytesAtOnce = 8 * 1024 * 1024;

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

// A prepare still unanswered after this is taken to wait for the receiver's user, and says so.
inline constexpr std::chrono::seconds kWaitingNoticeDelay{1};

// What the transfer says while the receiver's user is asked.
std::string waitingText(const std::string& peerAlias);

struct SenderOptions {
  // A connection (and its TLS handshake) not made in this time is given up.
  std::chrono::steady_clock::duration connectLimit = std::chrono::seconds(10);
  // A receiver may ask its user before it answers a prepare, and keeps the request open as
  // long as it asks; a little more, so its own "declined" reaches us rather than our time-out.
  std::chrono::steady_clock::duration prepareLimit = kQuestionTimeout + std::chrono::seconds(30);
  std::chrono::steady_clock::duration waitingNoticeDelay = kWaitingNoticeDelay;
  // An upload that moves no byte for this long, or whose answer does not come, breaks off.
  std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(60);
  // The cancel call after a cancel.
  std::chrono::steady_clock::duration cancelLimit = std::chrono::seconds(10);
  // Bytes read from disk and written at once, per upload under way; memory does not grow
  // with the file.
  std::size_t bufferBytes = 256 * 1024;
  // Where a large file's next piece is read while the one before goes out (with a second
  // buffer): reading it costs the loop a sixth of what sending it does. None: on the loop.
  WorkerPool* reads = nullptr;
  std::size_t uploadsAtOnce = kUploadsAtOnce;
  // 1: each upload waits for the answer to the one before on its connection.
  std::size_t uploadsPerConnection = kUploadsPerConnection;
  std::uint64_t bytesAtOnce = kBytesAtOnce;
};

// Sends files to a peer through its receive routes, as any sender would: prepare-upload
// (send-request where the peer has only the first version of the routes), then the accepted
// files, streamed from disk, several at once on kept-alive connections of their own, the
// requests of small ones each following the last on its connection without waiting for its
// answer (they start in the order offered; see UploadQueue). It owns the transfer it keeps (files, states, bytes)
// and tells `onEvent` what changed: a file whenever its state changes and its bytes at most
// every 100 ms, the whole when it begins and ends. Runs on the loop that runs run(); cancel()
// may be called there at any time.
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
  // Stops the uploads under way (their connections are cut) and tells the peer.
  void cancel();

  const Transfer& transfer() const { return _transfer; }
  // The fingerprint of the receiver's certificate, once its prepare was answered; else empty.
  const std::string& receiverFingerprint() const { return _receiverFingerprint; }

  // Why a prepare of `files` files answered `status` ended the transfer, in the words the user
  // reads.
  static std::string refusalText(unsigned status, const std::string& body, std::size_t files);

 private:
  struct Accepted {
    std::optional<std::string> sessionId;  // none on the first version of the routes
    std::map<std::string, std::string> tokens;
    ApiVersion version = ApiVersion::v2;
  };

  // A line of uploads: its connection, kept alive from file to file, the buffer its files are
  // read into, and the uploads whose requests went out and whose answers have not come.
  struct Lane {
    std::unique_ptr<PeerConnection> connection;
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<char[]> ahead;  // a large file's next piece, read meanwhile
    std::deque<const OfferedFile*> unanswered;
    bool keptOpen = false;  // an upload's answer on this connection kept it open
    // Requests the receiver closed the connection before reading: they go again first.
    std::deque<const OfferedFile*> unread;
    // Bytes at the start of `buffer`: small files' requests, unanswered already, not yet
    // written. They go out together when the lane waits for an answer or the buffer is full.
    std::size_t pending = 0;
    // A full lane reads answers until half of its uploads are answered before it sends more,
    // so that those go out together too.
    bool draining = false;
  };

  std::string offerText() const;
  boost::asio::awaitable<std::optional<Accepted>> prepare();
  // The prepare calls, with the waiting notice shown while they take long.
  boost::asio::awaitable<PeerAnswer> postPrepare(const std::string& body, std::size_t answerLimit,
                                                 Accepted& accepted);
  boost::asio::awaitable<PeerAnswer> post(const std::string& target, const std::string& body,
                                          std::chrono::steady_clock::duration limit,
                                          std::size_t maxAnswerBytes = kMaxAnswerBytes);
  boost::asio::awaitable<void> uploadAll(const Accepted& accepted);
  boost::asio::awaitable<void> uploadInLane(Lane& lane, UploadQueue& queue,
                                            const Accepted& accepted);
  boost::asio::awaitable<void> upload(Lane& lane, UploadQueue& queue, const OfferedFile& file,
                                      const Accepted& accepted);
  static std::string uploadTarget(const Accepted& accepted, const std::string& id);
  // Begins the upload of a file that can no longer be sent as offered and cuts it off, so that
  // the receiver learns that it failed; `error` says why.
  boost::asio::awaitable<void> cutOff(Lane& lane, UploadQueue& queue, const OfferedFile& file,
                                      const std::string& head, const std::string& error);
  // Puts a small file's whole request in the lane's buffer after those pending, `head` and then
  // the file read from `fd`; `error` says why when the file is no longer the one offered.
  void readRequest(Lane& lane, const OfferedFile& file, int fd, const std::string& head,
                   std::string& error);
  boost::asio::awaitable<void> sendBody(Lane& lane, const OfferedFile& file, int fd,
                                        const std::string& head);
  // Hears the bytes of a file that went out so far.
  using SentListener = std::function<void(std::uint64_t)>;
  // The file's pieces read into the lane's buffer after the `waiting` bytes at its front, each
  // written before the next is read.
  boost::asio::awaitable<void> sendPieces(Lane& lane, int fd, std::uint64_t size,
                                          std::size_t waiting, const SentListener& told);
  // The same for a large file with a pool for reads: the next piece is read on a worker into the
  // lane's second buffer while the one before goes out.
  boost::asio::awaitable<void> sendPiecesAhead(Lane& lane, int fd, std::uint64_t size,
                                               std::size_t waiting, const SentListener& told);
  // Writes the lane's pending requests; writePending fails them (abandon) when that breaks.
  boost::asio::awaitable<void> flush(Lane& lane);
  boost::asio::awaitable<void> writePending(Lane& lane, UploadQueue& queue);
  // The answer to the lane's oldest unanswered upload (the pending requests written first): the
  // file finished or failed.
  boost::asio::awaitable<void> answerOldest(Lane& lane, UploadQueue& queue);
  boost::asio::awaitable<void> answerAll(Lane& lane, UploadQueue& queue);
  // Cuts the lane's connection; the uploads on it without an answer fail with `why`.
  void abandon(Lane& lane, UploadQueue& queue, const std::string& why);
  // A file no longer under way, whichever way it ended.
  void ended(UploadQueue& queue, const OfferedFile& file);
  boost::asio::awaitable<void> tellCancel(const Accepted& accepted);
  // The lane's kept-alive connection, opened again when it broke.
  boost::asio::awaitable<PeerConnection*> connection(Lane& lane,
                                                     std::chrono::steady_clock::duration limit);
  void setFile(const std::string& fileId, FileStatus status, std::string error = {});
  // Tells that `bytes` of the file went out.
  void setSent(const std::string& fileId, std::uint64_t bytes);
  void tellFile(const std::string& fileId, std::size_t position) const;
  TransferState endStateOfFiles() const;
  void finish(TransferState state, std::string message = {});
  void tell(const TransferEvent& event) const;

  SendTarget _target;
  DeviceDescription _self;
  std::vector<OfferedFile> _files;
  std::shared_ptr<boost::asio::ssl::context> _tls;
  SenderOptions _options;
  Transfer _transfer;
  std::string _receiverFingerprint;
  // The first carries the prepare and the first upload.
  std::vector<Lane> _lanes;
  // Wakes the lanes waiting for room to start the next file (while uploads are under way).
  boost::asio::steady_timer* _roomMade = nullptr;
  // Lanes that have or may yet get a connection.
  std::size_t _lanesAtWork = 0;
  bool _cancelled = false;
  Listener _onEvent;
};

}  // namespace skiffline
