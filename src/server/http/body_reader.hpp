#pragma once

#include <cstdint>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "server/http/request.hpp"
#include "server/http/server_options.hpp"
#include "server/http/stream_types.hpp"

namespace skiffline::http::detail {

// The body of the request being served, pulled by the handler through Request::readSome.
// A Content-Length body is handed out from the bytes buffered behind the header and then read
// from the TLS stream straight into the caller's buffer; a chunked body goes through Beast's
// parser. One reader serves every request of a connection (begin() resets it).
class BodyReader final : public BodySource {
 public:
  BodyReader(TlsStream& stream, boost::beast::flat_buffer& buffer, Deadline& deadline,
             const ServerOptions& options)
      : _stream(stream), _buffer(buffer), _deadline(deadline), _options(options) {}

  void begin(RequestParser& parser);

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override;
  std::optional<std::uint64_t> announcedLength() const override;
  std::uint64_t received() const override;
  void cutOff() override;
  asio::awaitable<void> peerLeft() override;

  bool finished() const { return _mode == Mode::done; }
  bool broken() const { return _broken; }
  // The chunk framing was not HTTP: the request is answered 400 whatever the handler said.
  bool malformed() const { return _malformed; }
  // Whether draining up to `limit` bytes may succeed: the peer is not waiting for a
  // "100 Continue" we never sent, and a known remainder is small enough.
  bool mayDrain(std::uint64_t limit) const;
  // Reads and drops the rest of the body; true when it ended within `limit` bytes.
  asio::awaitable<bool> drain(std::uint64_t limit);

 private:
  enum class Mode { done, length, chunked };

  asio::awaitable<std::size_t> readLengthDelimited(asio::mutable_buffer buffer);
  std::size_t readWithoutWaiting(asio::mutable_buffer buffer, boost::system::error_code& ec);
  asio::awaitable<std::size_t> readChunked(asio::mutable_buffer buffer);
  asio::awaitable<void> sendContinueOnce();
  // Counts bytes that came towards the least progress a body must make.
  void progressed(std::size_t bytes);
  // Bounds the wait for the next bytes by the progress window.
  void limitWait();
  [[noreturn]] void fail(const boost::system::error_code& ec);
  // Waits until cancelled: for a watch that must not read.
  asio::awaitable<void> waitForever();

  TlsStream& _stream;
  boost::beast::flat_buffer& _buffer;
  Deadline& _deadline;
  const ServerOptions& _options;
  RequestParser* _parser = nullptr;
  Mode _mode = Mode::done;
  std::optional<std::uint64_t> _announced;
  std::uint64_t _remaining = 0;
  bool _expectsContinue = false;
  bool _broken = false;
  bool _malformed = false;
  bool _cutOff = false;
  // The body must bring kMinBodyProgressBytes within transferTimeout of this moment; each time
  // it has, the window starts again.
  Deadline::Clock::time_point _windowStart{};
  std::uint64_t _windowBytes = 0;
  std::uint64_t _received = 0;
  // An error met after some bytes were read; those bytes are handed out first.
  boost::system::error_code _pendingError;
};

}  // namespace skiffline::http::detail
