#include "transport/tls_stream.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <openssl/bio.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/limits.hpp"
#include "transport/tls_record.hpp"

namespace skiffline::transport {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDropPieceBytes = 4 * 1024;

}  // namespace

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the peer is gone,
// and knows the descriptor only by number, which may be reused once the socket is closed.
// This one sends with MSG_NOSIGNAL and goes through the socket object, which knows whether it
// is still open. It also reads the socket in batches: OpenSSL asks for each record's header
// and then its rest, two system calls per record if they went to the socket. (OpenSSL's own
// read-ahead would batch too, but it moves what is left of its buffer to the front before
// every record, which copies a big buffer over and over.)
struct TlsStream::SocketBio {
  static TlsStream& streamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& stream = streamOf(bio);
    auto& batch = stream._batch;
    if (batch.begin == batch.end) {
      if (!stream._socket.is_open()) {
        errno = EBADF;
        return -1;
      }
      if (stream._receiveError != 0) {
        errno = std::exchange(stream._receiveError, 0);
        return -1;
      }
      if (!batch.data) stream.readInBatchesOf(kTlsRecordBytes);
      ssize_t n = 0;
      do {
        n = ::recv(stream._socket.native_handle(), batch.data.get(), batch.capacity, 0);
      } while (n < 0 && errno == EINTR);
      if (n == 0) stream._peerEnded = true;
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
        return static_cast<int>(n);
      }
      batch.begin = 0;
      batch.end = static_cast<std::size_t>(n);
    }
    const std::size_t taken = std::min(static_cast<std::size_t>(size), batch.end - batch.begin);
    std::memcpy(data, batch.data.get() + batch.begin, taken);
    batch.begin += taken;
    return static_cast<int>(taken);
  }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& socket = streamOf(bio)._socket;
    if (!socket.is_open()) {
      errno = EBADF;
      return -1;
    }
    ssize_t n = 0;
    do {
      n = ::send(socket.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
  }

  static long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    // Writes go straight to the socket, so there is never anything to flush.
    if (command == BIO_CTRL_FLUSH) return 1;
    // Tells OpenSSL that a read of nothing was the peer closing, so that it reports a stream
    // cut short rather than an unknown system error.
    if (command == BIO_CTRL_EOF) return streamOf(bio)._peerEnded ? 1 : 0;
    return 0;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "asio socket");
      if (m == nullptr || BIO_meth_set_read(m, read) != 1 || BIO_meth_set_write(m, write) != 1 ||
          BIO_meth_set_ctrl(m, control) != 1)
        throw std::bad_alloc();
      return m;
    }();
    return made;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, Mode mode)
    : _socket(std::move(socket)), _flushTimer(_socket.get_executor()) {
  // Reads and writes must say "would block" rather than block: the event loop runs here.
  error_code ec;
  _socket.non_blocking(true, ec);
#ifdef SKIFFLINE_BARE_STREAM
  if (mode == Mode::bare) return;
#endif
  BIO* bio = BIO_new(SocketBio::method());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  _ssl = SSL_new(context);
  if (_ssl == nullptr) {
    BIO_free(bio);
    throw std::bad_alloc();
  }
  SSL_set_bio(_ssl, bio, bio);
  if (mode == Mode::client) {
    SSL_set_connect_state(_ssl);
  } else {
    SSL_set_accept_state(_ssl);
  }
  // OpenSSL's record buffers go back to the heap whenever they are empty: an idle connection
  // (there may be thousands) then holds none, and an active one hardly notices.
  SSL_set_mode(_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() {
  *_alive = false;
  if (_ssl != nullptr) SSL_free(_ssl);
}

void TlsStream::readInBatchesOf(std::size_t bytes) {
  // A wait for reading may be receiving into the batch it has.
  if (bare() || _batch.capacity >= bytes || _waitingToRead) return;
  auto grown = std::make_unique_for_overwrite<char[]>(bytes);
  const std::size_t kept = _batch.end - _batch.begin;
  if (kept > 0) std::memcpy(grown.get(), _batch.data.get() + _batch.begin, kept);
  _batch = Batch{std::move(grown), bytes, 0, kept};
}

TlsStream::Want TlsStream::failure(int result, error_code& ec) {
  const int saved = errno;
  switch (SSL_get_error(_ssl, result)) {
    case SSL_ERROR_WANT_READ:
      ec = asio::error::would_block;
      return Want::read;
    case SSL_ERROR_WANT_WRITE:
      ec = asio::error::would_block;
      return Want::write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;  // the peer's close_notify
      return Want::nothing;
    case SSL_ERROR_SYSCALL:
      _broken = true;
      ec = saved != 0 ? error_code(saved, boost::system::system_category())
                      : error_code(asio::ssl::error::unspecified_system_error);
      ERR_clear_error();
      return Want::nothing;
    default: {
      _broken = true;
      const auto code = ERR_get_error();
      ERR_clear_error();
      // The peer closed the socket without close_notify.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else if (code != 0)
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      else  // a failure must never read as success, or a caller would retry forever
        ec = asio::ssl::error::unexpected_result;
      return Want::nothing;
    }
  }
}

asio::awaitable<TlsStream::error_code> TlsStream::wait(Want want, std::size_t lowWater) {
  // Answers kept for later go out before we wait for the peer, who may be waiting for them.
  if (want == Want::read && !_kept.empty() && !_writing) {
    if (auto ec = co_await flush()) co_return ec;
  }
  if (want == Want::write) {
    auto [ec] = co_await _socket.async_wait(asio::socket_base::wait_write, kTuple);
    co_return ec;
  }
  setLowWater(_trickles ? 1 : lowWater);
  _waitingToRead = true;
  // With an empty batch the wait receives into it: asio then takes the bytes in the same turn as
  // the wake-up, and the socket's registration stays as it is. (A bare wait for readiness has
  // asio register the socket again with the kernel each time: one more system call per wait,
  // which is one per request of a small file.)
  if (!bare() && _batch.data && _batch.begin == _batch.end) {
    auto [ec, n] =
        co_await _socket.async_receive(asio::buffer(_batch.data.get(), _batch.capacity), kTuple);
    _waitingToRead = false;
    _batch.begin = 0;
    _batch.end = ec ? 0 : n;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
    // The end of the stream, or the socket's error, is the next read's to find, as it would
    // after a wait for readiness.
    if (ec == asio::error::eof)
      _peerEnded = true;
    else if (ec)
      _receiveError = ec.value();
    co_return error_code();
  }
  auto [ec] = co_await _socket.async_wait(asio::socket_base::wait_read, kTuple);
  _waitingToRead = false;
  co_return ec;
}

void TlsStream::setLowWater(std::size_t bytes) {
  if (bytes == _lowWater || !_socket.is_open()) return;
  const int value = static_cast<int>(bytes);
  // Lowering it wakes a wait at once if enough is there. Should setting it fail, the mark
  // stays where it was; that only changes how often we are woken.
  if (::setsockopt(_socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
    _lowWater = bytes;
}

std::size_t TlsStream::bytesWaiting() {
  error_code ec;
  std::size_t waiting = _socket.is_open() ? _socket.available(ec) : 0;
  if (ec) waiting = 0;
  waiting += _batch.end - _batch.begin;
  if (!bare() && SSL_pending(_ssl) > 0) waiting += static_cast<std::size_t>(SSL_pending(_ssl));
  return waiting;
}

bool TlsStream::wakeForWhatHasCome() {
  if (!_waitingToRead || _lowWater <= 1 || !_socket.is_open()) return false;
  error_code ec;
  // A wait begins only once the socket is read empty, so whatever is there now came during it.
  if (_socket.available(ec) == 0 || ec) return false;
  _trickles = true;
  setLowWater(1);
  return _lowWater == 1;
}

asio::awaitable<TlsStream::error_code> TlsStream::handshake() {
  if (bare()) co_return error_code();
  for (;;) {
    if (!_socket.is_open()) co_return asio::error::bad_descriptor;
    clearErrors();
    const int result = SSL_do_handshake(_ssl);
    if (result == 1) co_return error_code();
    error_code ec;
    const Want want = failure(result, ec);
    if (want == Want::nothing) co_return ec;
    if (auto waited = co_await wait(want)) co_return waited;
  }
}

std::size_t TlsStream::readNow(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  if (!_socket.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (buffer.size() == 0) return 0;
  if (bare()) {
    const std::size_t n = _socket.read_some(buffer, ec);
    if (ec == asio::error::would_block) _blockedOn = Want::read;
    return n;
  }
  std::size_t n = 0;
  clearErrors();
  if (SSL_read_ex(_ssl, buffer.data(), buffer.size(), &n) == 1) return n;
  _blockedOn = failure(0, ec);
  return 0;
}

asio::awaitable<std::pair<TlsStream::error_code, std::size_t>> TlsStream::readSome(
    asio::mutable_buffer buffer) {
  for (;;) {
    error_code ec;
    const std::size_t n = readNow(buffer, ec);
    if (ec != asio::error::would_block) co_return std::pair(ec, n);
    if (auto waited = co_await wait(_blockedOn)) co_return std::pair(waited, std::size_t{0});
  }
}

asio::awaitable<TlsStream::error_code> TlsStream::waitReadable(std::uint64_t textToCome) {
  // Text may already sit decrypted in OpenSSL, or records in the batch; the socket would not
  // report those. (A record OpenSSL has only part of waits for the socket like any other: a
  // read that would block has always taken the whole batch first.)
  if (holdsUnread()) co_return error_code();
  // The socket is still to bring at least the text to come, less the part of a record that
  // OpenSSL may hold already: a record's encrypted form is never shorter than its text.
  const std::uint64_t held = bare() ? 0 : kMaxRecordText;
  const std::uint64_t lowWater =
      textToCome > held ? std::min<std::uint64_t>(textToCome - held, _batch.capacity) : 1;
  co_return co_await wait(Want::read,
                          static_cast<std::size_t>(std::max<std::uint64_t>(lowWater, 1)));
}


bool TlsStream::holdsUnread() const {
  return _batch.begin != _batch.end || (!bare() && SSL_pending(_ssl) > 0);
}

asio::awaitable<void> TlsStream::shutdown() {
  if (co_await flush()) co_return;
  // After a fatal error OpenSSL must not be asked for a close_notify.
  if (bare() || _broken) co_return;
  for (;;) {
    if (!_socket.is_open()) co_return;
    clearErrors();
    const int result = SSL_shutdown(_ssl);
    if (result == 1) co_return;
    error_code ec;
    if (result == 0) break;  // ours is sent; the peer's is still to come
    const Want want = failure(result, ec);
    if (want == Want::nothing || co_await wait(want)) co_return;
  }
  // The peer may still send data before its close_notify; read and drop it.
  char dropped[kDropPieceBytes];
  for (std::uint64_t total = 0; total < kMaxLingerBytes;) {
    auto [ec, n] = co_await readSome(asio::buffer(dropped));
    if (ec) co_return;
    total += n;
  }
}

}  // namespace skiffline::transport
