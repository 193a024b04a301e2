#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace skiffline::http {
namespace asio = boost::asio;
}

// Types shared by the connection loop, the body reader and the response writer.
namespace skiffline::http::detail {

// beast::tcp_stream gives every read, write and handshake its own deadline; the ssl_stream
// wrapper coalesces a header and a small body into one TLS record.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The header is parsed by Beast; a chunked body is decoded straight into the caller's buffer.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

}  // namespace skiffline::http::detail
