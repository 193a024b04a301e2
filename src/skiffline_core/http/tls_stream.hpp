#pragma once

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace skiffline::http {
namespace asio = boost::asio;
}

// Types shared by the connection loop, the body reader and the response writer.
namespace skiffline::http::detail {

// TLS reads the socket one record (about 16 KiB) at a time. While a body streams in, the layer
// below it reads the socket in big batches instead (see BodyReader), so one system call
// brings many records; otherwise it passes reads straight through.
// (Asio's TLS stream also wants the lowest-layer accessors that Beast's class leaves out.)
class BufferedSocket
    : public boost::beast::buffered_read_stream<asio::ip::tcp::socket, boost::beast::flat_buffer> {
 public:
  using buffered_read_stream::buffered_read_stream;

  // Asio's TLS stream defers a completion by an empty read on the layer below. That read must
  // complete at once, as it does on a socket; a buffering read would wait for the peer's next
  // bytes, which never come once the body is complete.
  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    if (asio::buffer_size(buffers) == 0)
      return next_layer().async_read_some(buffers, std::forward<ReadHandler>(handler));
    return buffered_read_stream::async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
  lowest_layer_type& lowest_layer() { return next_layer().lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return next_layer().lowest_layer(); }
};

// What the connection loop reads and writes: TLS over the buffered socket. The listener only
// ever makes TLS connections. The bare mode skips TLS and exists for one reason: the fuzz
// target feeds raw bytes to this same loop (parser, router, body reader, answer writer,
// limits) without paying a handshake and record encryption per input.
class TlsStream {
 public:
  enum class Mode { tls, bare };
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = BufferedSocket;

  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls, Mode mode = Mode::tls)
      : _tls(std::move(socket), tls), _bare(mode == Mode::bare) {}

  executor_type get_executor() { return _tls.get_executor(); }
  BufferedSocket& next_layer() { return _tls.next_layer(); }
  const BufferedSocket& next_layer() const { return _tls.next_layer(); }
  bool bare() const { return _bare; }
  // The TLS layer itself, for the handshake and close_notify; unused in bare mode.
  boost::beast::ssl_stream<BufferedSocket>& tls() { return _tls; }

  // Both branches complete with (error_code, size_t) and so yield the same type for any token.
  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    if (_bare) return next_layer().async_read_some(buffers, std::forward<ReadToken>(token));
    return _tls.async_read_some(buffers, std::forward<ReadToken>(token));
  }
  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    if (_bare) return next_layer().async_write_some(buffers, std::forward<WriteToken>(token));
    return _tls.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  // The ssl_stream wrapper coalesces a header and a small body into one TLS record.
  boost::beast::ssl_stream<BufferedSocket> _tls;
  bool _bare;
};

// The header is parsed by Beast; a chunked body is decoded straight into the caller's buffer.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

}  // namespace skiffline::http::detail
