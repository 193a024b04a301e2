#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace skiffline::transport {
namespace asio = boost::asio;

// Longer than a small file takes on a worker, far shorter than a peer would notice.
inline constexpr std::chrono::microseconds kKeptTextDelay{1000};

// One connection's byte stream: TLS run by OpenSSL straight on the non-blocking socket.
//
// The socket is read in batches of many records per system call; OpenSSL takes each record
// from the batch, decrypts it in its own buffer, and a read copies the plain text once, into
// the caller's buffer. (Asio's TLS stream passes every byte through a BIO pair and buffers of
// its own on top of that.) The event loop is only asked to wait when the socket has nothing
// (or cannot take more), so a body that streams in at full speed, or an answer that fits the
// socket's buffer, costs no trip through the loop at all.
//
// The listener only ever makes TLS connections. The bare mode skips TLS and exists for one
// reason: the fuzz target feeds raw bytes to this same loop (parser, router, body reader,
// answer writer, limits) without paying a handshake and record encryption per input. Only
// the fuzz build compiles it in (SKIFFLINE_BARE_STREAM); everywhere else a stream is TLS and
// the compiler drops the bare branches.
//
// Every operation fails with bad_descriptor once the socket is closed (a time limit, or the
// server making room): OpenSSL knows the descriptor only by number, and the number may
// already belong to another connection.
class TlsStream {
 public:
  enum class Mode {
    tls,     // the server's side of the handshake
    client,  // the calling side, for uploads to peers
#ifdef SKIFFLINE_BARE_STREAM
    bare,
#endif
  };
  using error_code = boost::system::error_code;

  // `context` must outlive the stream; it is only read by SSL_new.
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, Mode mode = Mode::tls);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  asio::ip::tcp::socket& socket() {
    return _socket;
  }
  // The connection's OpenSSL object, for what it was set up with or agreed (null when bare).
  SSL* nativeHandle() {
    return _ssl;
  }
#ifdef SKIFFLINE_BARE_STREAM
  bool bare() const {
    return _ssl == nullptr;
  }
#else
  static constexpr bool bare() {
    return false;
  }
#endif
  // The TLS session, for what is taken from it (the keying material exporter); null in the
  // bare mode.
  SSL* ssl() const { return _ssl; }
  // Reads the socket in batches of up to `bytes` from now on (for a big body streaming in).
  void readInBatchesOf(std::size_t bytes);

  asio::awaitable<error_code> handshake();

  // What has arrived and is not read yet: in the socket and the batch as it came over the wire
  // (encrypted), and decrypted in OpenSSL. A wait for a batch may hold such bytes back.
  std::size_t bytesWaiting();
  // Whatever can be had without waiting, at most one TLS record: would_block when nothing.
  std::size_t readNow(asio::mutable_buffer buffer, error_code& ec);
  // At least one byte, waiting for the peer if need be.
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer);
  // Waits until the socket has bytes (or news) for readNow.
  //
  // `textToCome` is plain text the peer is known to be sending, the rest of a body. The kernel
  // then wakes us only once most of it (or a batch) has come, or the peer ends or fails,
  // instead of at every segment: a sender a little slower than us would otherwise wake us
  // tens of thousands of times per GiB, and each wake-up costs more than the bytes it brings.
  asio::awaitable<error_code> waitReadable(std::uint64_t textToCome = 0);
  // For the time limit of a wait that is about to break off: when a wait for `textToCome` is
  // holding back bytes that did come, this wakes it with what is there and says so. A peer
  // that slow is then woken for at every segment, for the rest of the connection.
  bool wakeForWhatHasCome();
  asio::awaitable<error_code> writeAll(asio::const_buffer data);
  // For an answer to a request with more requests already here (a peer that pipelines): the
  // text is kept and goes out with the answers after it, at the latest when this stream next
  // waits to read, when it is shut down, or kKeptTextDelay after it was kept (the connection
  // waits for something else: a file written on a worker, a question to the user). A batch of
  // small answers then costs one record and one system call instead of one each, and wakes
  // the peer once. Only a small text is kept; when the kept ones reach a record, all are
  // written.
  asio::awaitable<error_code> writeSoon(asio::const_buffer data);
  // Writes whatever writeSoon kept.
  asio::awaitable<error_code> flush();
  // Bytes that came and are not read yet, without asking the socket: in the batch, or
  // decrypted in OpenSSL.
  bool holdsUnread() const;
  // Sends close_notify and reads (and drops) what comes until the peer's close_notify, its
  // end of stream, or an error: the caller bounds it with a time limit.
  asio::awaitable<void> shutdown();

 private:
  enum class Want { nothing, read, write };
  struct SocketBio;
  // What the socket gave and OpenSSL has not asked for yet.
  struct Batch {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // Maps a failed OpenSSL call to the error the callers see, and what to wait for.
  Want failure(int result, error_code& ec);
  asio::awaitable<error_code> wait(Want want, std::size_t lowWater = 1);
  void setLowWater(std::size_t bytes);
  asio::awaitable<error_code> writeKept();
  void flushInBackground();

  asio::ip::tcp::socket _socket;
  SSL* _ssl = nullptr;
  Batch _batch;
  // The socket read the peer's end of stream.
  bool _peerEnded = false;
  // The error a wait that received into the batch met, for the next read to report.
  int _receiveError = 0;
  // OpenSSL met a fatal error; the connection can only be closed.
  bool _broken = false;
  // What the last call that would block needs from the socket.
  Want _blockedOn = Want::read;
  // The socket's receive low-water mark: how many bytes wake a wait for reading.
  std::size_t _lowWater = 1;
  // A wait for reading is under way: only then can the mark be holding bytes back.
  bool _waitingToRead = false;
  // The peer once sent too slowly for a low-water mark above one.
  bool _trickles = false;
  // What writeSoon kept, and the error a write of it out of turn met, for the next write.
  std::string _kept;
  error_code _keptError;
  // A write of the connection's own is under way: the kept text is its to write.
  bool _writing = false;
  asio::steady_timer _flushTimer;
  bool _flushTimed = false;
  bool _flushArmed = false;
  // Completions of the flush out of turn may come after the stream is gone.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace skiffline::transport
