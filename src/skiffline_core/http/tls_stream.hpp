#pragma once

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// The ssl_stream wrapper coalesces a header and a small body into one TLS record.
using TlsStream = boost::beast::ssl_stream<BufferedSocket>;

// The header is parsed by Beast; a chunked body is decoded straight into the caller's buffer.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

}  // namespace skiffline::http::detail
