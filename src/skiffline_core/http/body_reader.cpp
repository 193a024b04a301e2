#include "skiffline_core/http/body_reader.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "skiffline_core/http/body_errors.hpp"

namespace skiffline::http::detail {
namespace {

namespace beast = boost::beast;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr unsigned kHttp11 = 11;
constexpr std::size_t kDrainPieceBytes = 16 * 1024;

}  // namespace

void BodyReader::begin(RequestParser& parser) {
  _parser = &parser;
  _broken = false;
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
}

std::optional<std::uint64_t> BodyReader::announcedLength() const {
  return _announced;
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
  batchSocketReads();
  if (_mode == Mode::length) co_return co_await readLengthDelimited(buffer);
  co_return co_await readChunked(buffer);
}

asio::awaitable<std::size_t> BodyReader::readLengthDelimited(asio::mutable_buffer buffer) {
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), _remaining));
  std::size_t got = 0;
  if (_buffer.size() > 0) {
    got = asio::buffer_copy(asio::buffer(buffer.data(), want), _buffer.data());
    _buffer.consume(got);
  } else {
    boost::system::error_code ec;
    got = readWithoutWaiting(asio::buffer(buffer.data(), want), ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec && got < want) {
      if (got == 0) fail(ec);
      _pendingError = ec;
    }
  }
  if (got == 0) {
    _deadline.expiresAfter(_options.transferTimeout);
    auto [ec, n] = co_await asio::async_read(
        _stream, asio::buffer(buffer.data(), want),
        asio::transfer_at_least(std::min(want, kBodyReadBatchBytes)), kTuple);
    _deadline.expiresNever();
    got = n;
    if (ec && got < want) {
      if (got == 0) fail(ec);
      _pendingError = ec;
    }
  }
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
    _deadline.expiresAfter(_options.transferTimeout);
    auto [ec, n] = co_await beast::http::async_read_some(_stream, _buffer, *_parser, kTuple);
    _deadline.expiresNever();
    if (ec == beast::http::error::need_buffer) ec = {};
    auto produced = buffer.size() - body.size;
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
  auto [ec, n] = co_await asio::async_write(_stream, asio::buffer(kContinueAnswer), kTuple);
  _deadline.expiresNever();
  if (ec) fail(ec);
}

// Takes what TLS can hand over at once: records already in the socket batch or in the
// kernel's queue. An asynchronous read costs a trip through the event loop and an epoll_wait
// per 16 KiB record (some 65,000 per GiB); reading on until the socket would block costs
// neither, and the asynchronous read is left for when there is really nothing to read.
std::size_t BodyReader::readWithoutWaiting(asio::mutable_buffer buffer,
                                           boost::system::error_code& ec) {
  auto& socket = _stream.next_layer().next_layer();
  // A read that cannot go on must say so rather than wait: the event loop runs here.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  std::size_t got = 0;
  while (got < buffer.size() && !ec) {
    got += _stream.bare() ? _stream.next_layer().read_some(buffer + got, ec)
                          : _stream.tls().read_some(buffer + got, ec);
  }
  return got;
}

// Only a body of some size is worth a batch buffer; it is kept for the rest of the connection.
void BodyReader::batchSocketReads() {
  if (_mode == Mode::length && _remaining < kSocketBatchBytes) return;
  auto& socket = _stream.next_layer();
  if (socket.buffer().capacity() >= kSocketBatchBytes) return;
  socket.buffer().reserve(kSocketBatchBytes);
  socket.capacity(kSocketBatchBytes);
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

void BodyReader::fail(const boost::system::error_code& ec) {
  _broken = true;
  if (_deadline.expired())
    throw BodyError("Request body stalled: no progress within the time limit");
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_chunk).category())
    throw BodyError("Malformed request body: " + ec.message());
  throw BodyError("Request body broke off: " + ec.message());
}

}  // namespace skiffline::http::detail
