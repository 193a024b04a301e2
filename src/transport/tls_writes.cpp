// The writes of a TlsStream: at once (writeAll), or kept a little to go out with the answers
// after them (writeSoon).
#include "transport/tls_stream.hpp"

#include <string>
#include <utility>

#include <boost/asio/error.hpp>

#include "transport/tls_record.hpp"

namespace skiffline::transport {
namespace {

// Marks a write of the connection's own as under way for as long as it lasts, however it ends.
class Writing {
 public:
  explicit Writing(bool& flag) : _flag(flag) { _flag = true; }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  ~Writing() { _flag = false; }

 private:
  bool& _flag;
};

}  // namespace

asio::awaitable<TlsStream::error_code> TlsStream::writeAll(asio::const_buffer data) {
  if (_keptError) co_return _keptError;
  // What was kept goes first: in the same write when this is small, else just before it, as
  // copying a large text costs more than the second system call saves.
  if (!_kept.empty()) {
    if (data.size() <= kMaxRecordText) {
      _kept.append(static_cast<const char*>(data.data()), data.size());
      co_return co_await writeKept();
    }
    if (auto ec = co_await writeKept()) co_return ec;
  }
  Writing writing(_writing);
  while (data.size() > 0) {
    if (!_socket.is_open()) co_return asio::error::bad_descriptor;
    error_code ec;
    std::size_t n = 0;
    Want want = Want::nothing;
    if (bare()) {
      n = _socket.write_some(data, ec);
      if (ec == asio::error::would_block) want = Want::write;
    } else if (clearErrors(), SSL_write_ex(_ssl, data.data(), data.size(), &n) != 1) {
      want = failure(0, ec);
    }
    if (want != Want::nothing) {
      if (auto waited = co_await wait(want)) co_return waited;
      continue;
    }
    if (ec) co_return ec;
    data += n;
  }
  co_return error_code();
}

// A write out of turn that would have blocked left OpenSSL holding the start of this same text,
// which it then wants again (moved, and with more after it: both allowed).
asio::awaitable<TlsStream::error_code> TlsStream::writeKept() {
  std::string text = std::exchange(_kept, {});
  co_return co_await writeAll(asio::buffer(text));
}

asio::awaitable<TlsStream::error_code> TlsStream::writeSoon(asio::const_buffer data) {
  if (bare() || _kept.size() + data.size() > kMaxRecordText) co_return co_await writeAll(data);
  if (_keptError) co_return _keptError;
  _kept.append(static_cast<const char*>(data.data()), data.size());
  // A timer still running from an earlier batch only flushes this one sooner.
  if (!_flushTimed) {
    _flushTimed = true;
    _flushTimer.expires_after(kKeptTextDelay);
    _flushTimer.async_wait([alive = _alive, this](error_code ec) {
      if (!*alive) return;
      _flushTimed = false;
      if (!ec) flushInBackground();
    });
  }
  co_return error_code();
}

asio::awaitable<TlsStream::error_code> TlsStream::flush() {
  if (_keptError) co_return _keptError;
  if (_kept.empty() || _writing) co_return error_code();
  co_return co_await writeKept();
}

// The kept text is still here a while later: the connection is waiting for something other
// than its peer (a question to the user, say). Its peer must not wait for that too.
void TlsStream::flushInBackground() {
  if (_writing || _kept.empty() || _keptError) return;
  if (!_socket.is_open()) {
    _keptError = asio::error::bad_descriptor;
    _kept.clear();
    return;
  }
  std::size_t n = 0;
  clearErrors();
  if (SSL_write_ex(_ssl, _kept.data(), _kept.size(), &n) == 1) {
    _kept.clear();
    return;
  }
  error_code ec;
  const Want want = failure(0, ec);
  if (want == Want::nothing) {
    _keptError = ec;
    _kept.clear();
    return;
  }
  // Wanting to read first (the peer's handshake message), it goes with the next wait to read.
  if (want != Want::write || _flushArmed) return;
  _flushArmed = true;
  _socket.async_wait(asio::socket_base::wait_write, [alive = _alive, this](error_code waited) {
    if (!*alive) return;
    _flushArmed = false;
    if (!waited) flushInBackground();
  });
}

}  // namespace skiffline::transport
