#include "server/http/body_reader.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http/body_errors.hpp"
#include "server/http/message_reader.hpp"

namespace skiffline::http::detail {
namespace {

namespace beast = boost::beast;

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr unsigned kHttp11 = 11;
constexpr std::size_t kDrainPieceBytes = 16 * 1024;

}  // namespace

void BodyReader::begin(RequestParser& parser) {
  _parser = &parser;
  _broken = false;
  _cutOff = false;
  _malformed = false;
  _windowStart = Deadline::Clock::now();
  _windowBytes = 0;
  _received = 0;
  _pendingError = {};
  _remaining = 0;
  const auto& head = parser.get();
  if (parser.is_done()) {
    _mode = Mode::done;
    _announced = 0;
  } else if (parser.chunked()) {
    _mode = Mode::chunked;
    _announced.reset();
  } else {
    // Beast only leaves a request's body open when it is chunked or has a Content-Length.
    _mode = Mode::length;
    _announced = parser.content_length().value_or(0);
    _remaining = *_announced;
  }
  _expectsContinue = _mode != Mode::done && head.version() == kHttp11 &&
                     beast::iequals(head[beast::http::field::expect], "100-continue");
  // Only a body of some size is worth a big batch; it is kept for the rest of the connection.
  if (_mode == Mode::chunked || (_mode == Mode::length && _remaining >= kSocketBatchBytes))
    _stream.readInBatchesOf(kSocketBatchBytes);
}

std::optional<std::uint64_t> BodyReader::announcedLength() const {
  return _announced;
}

// What waits in the socket while the body is still coming is the body's: a wait for a bigger
// batch may hold it back from the count for long.
std::uint64_t BodyReader::received() const {
  if (_mode == Mode::done || _broken) return _received;
  std::uint64_t waiting = _stream.bytesWaiting() + _buffer.size();
  if (_mode == Mode::length) waiting = std::min(waiting, _remaining);
  return _received + waiting;
}

asio::awaitable<std::size_t> BodyReader::readSome(asio::mutable_buffer buffer) {
  if (_pendingError) {
    auto ec = _pendingError;
    _pendingError = {};
    fail(ec);
  }
  if (_broken) throw BodyError("Request body read after it broke off");
  if (_mode == Mode::done || buffer.size() == 0) co_return 0;
  co_await sendContinueOnce();
  if (_mode == Mode::length) co_return co_await readLengthDelimited(buffer);
  co_return co_await readChunked(buffer);
}

asio::awaitable<std::size_t> BodyReader::readLengthDelimited(asio::mutable_buffer buffer) {
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), _remaining));
  std::size_t got = 0;
  std::size_t counted = 0;
  if (_buffer.size() > 0) {
    got = asio::buffer_copy(asio::buffer(buffer.data(), want), _buffer.data());
    _buffer.consume(got);
  } else {
    // Hand out a batch of several records at once, or what is left, rather than whatever
    // record happens to be there: each piece handed out becomes a write to the file.
    const std::size_t batch = std::min(want, kBodyReadBatchBytes);
    boost::system::error_code ec;
    got = readWithoutWaiting(asio::buffer(buffer.data(), want), ec);
    while (ec == asio::error::would_block && got < batch) {
      progressed(got - counted);
      counted = got;
      limitWait();
      ec = co_await _stream.waitReadable(_remaining - got);
      _deadline.expiresNever();
      if (!ec) got += readWithoutWaiting(asio::buffer(buffer.data(), want) + got, ec);
    }
    if (ec == asio::error::would_block) ec = {};
    if (ec && got < want) {
      if (got == 0) fail(ec);
      _pendingError = ec;
    }
  }
  progressed(got - counted);
  _remaining -= got;
  if (_remaining == 0) _mode = Mode::done;
  co_return got;
}

asio::awaitable<std::size_t> BodyReader::readChunked(asio::mutable_buffer buffer) {
  auto& body = _parser->get().body();
  for (;;) {
    if (_parser->is_done()) {
      _mode = Mode::done;
      co_return 0;
    }
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    limitWait();
    auto ec = co_await readBodyPiece(_stream, _buffer, *_parser);
    _deadline.expiresNever();
    if (ec == beast::http::error::need_buffer) ec = {};
    auto produced = buffer.size() - body.size;
    progressed(produced);
    if (_parser->is_done()) _mode = Mode::done;
    if (ec) {
      if (produced == 0) fail(ec);
      _pendingError = ec;
    }
    if (produced > 0) co_return produced;
  }
}

asio::awaitable<void> BodyReader::sendContinueOnce() {
  if (!_expectsContinue) co_return;
  _expectsContinue = false;
  // A peer that has begun sending does not wait for it.
  if (_buffer.size() > 0) co_return;
  _deadline.expiresAfter(_options.transferTimeout);
  auto ec = co_await _stream.writeAll(asio::buffer(kContinueAnswer));
  _deadline.expiresNever();
  if (ec) fail(ec);
}

// Takes what can be had at once: records already in OpenSSL's buffer or in the kernel's
// queue. Waiting costs a trip through the event loop and an epoll_wait; reading on until the
// socket would block costs neither, and a wait is left for when there is really nothing.
std::size_t BodyReader::readWithoutWaiting(asio::mutable_buffer buffer,
                                           boost::system::error_code& ec) {
  std::size_t got = 0;
  while (got < buffer.size() && !ec) got += _stream.readNow(buffer + got, ec);
  return got;
}

// Closing the socket ends the wait of a read under way with an error, at once; the
// connection then sees a broken body and closes.
void BodyReader::cutOff() {
  _cutOff = true;
  boost::system::error_code ignored;
  _stream.socket().close(ignored);
}

// Only the handler's waits pay for this, and only while they last: nothing is read or armed on
// the way of a body. Whatever the body's state, the watch reads what comes into the
// connection's buffer, where it stays in order: the rest of a body the handler has not read
// (its readSome hands those bytes out first, and a chunked body's parser reads from there
// too), or a request the peer sends ahead, which the header reader finds. A peer that
// announces a body, never sends it and leaves is then noticed as soon as it goes. A peer that
// sends more than a read buffer while it waits is not leaving, and is no longer watched.
asio::awaitable<void> BodyReader::peerLeft() {
  if (_broken) co_await waitForever();
  for (;;) {
    if (_buffer.size() >= kReadBufferBytes) co_await waitForever();
    auto ec = co_await _stream.waitReadable();
    if (ec == asio::error::operation_aborted) co_await waitForever();
    if (!ec) {
      const auto n = _stream.readNow(_buffer.prepare(kReadBufferBytes - _buffer.size()), ec);
      if (!ec) _buffer.commit(n);
    }
    if (ec && ec != asio::error::would_block) co_return;
  }
}

asio::awaitable<void> BodyReader::waitForever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  // Only a cancel ends the wait, and a cancelled watch must not read as a peer that left.
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool BodyReader::mayDrain(std::uint64_t limit) const {
  if (finished()) return true;
  if (_broken || _expectsContinue) return false;
  return _mode == Mode::chunked || _remaining <= limit;
}

asio::awaitable<bool> BodyReader::drain(std::uint64_t limit) {
  if (finished()) co_return true;
  if (!mayDrain(limit)) co_return false;
  std::vector<char> scratch(kDrainPieceBytes);
  std::uint64_t dropped = 0;
  try {
    for (;;) {
      auto n = co_await readSome(asio::buffer(scratch));
      if (n == 0) co_return true;
      dropped += n;
      if (dropped > limit) co_return false;
    }
  } catch (const BodyError&) {
  }
  co_return false;
}

// Counting only the bytes of the window, not the time between reads: a peer that sends a byte
// now and then keeps every single wait short and would otherwise never be cut off.
void BodyReader::progressed(std::size_t bytes) {
  _received += bytes;
  _windowBytes += bytes;
  if (_windowBytes < kMinBodyProgressBytes) return;
  _windowStart = Deadline::Clock::now();
  _windowBytes = 0;
}

void BodyReader::limitWait() {
  _deadline.expiresAt(_windowStart + _options.transferTimeout, _options.transferTimeout);
}

void BodyReader::fail(const boost::system::error_code& ec) {
  _broken = true;
  if (_cutOff) throw BodyError("Request body cut off: the transfer was cancelled");
  if (_deadline.expired()) {
    throw BodyError("Request body stalled: less than " + std::to_string(kMinBodyProgressBytes) +
                    " bytes within the time limit");
  }
  if (isFramingTooLong(ec)) {
    _malformed = true;
    throw BodyError("Malformed request body: a chunk line or trailer longer than " +
                    std::to_string(kMaxChunkFramingBytes) + " bytes");
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_chunk).category()) {
    _malformed = true;
    throw BodyError("Malformed request body: " + ec.message());
  }
  throw BodyError("Request body broke off: " + ec.message());
}

}  // namespace skiffline::http::detail
