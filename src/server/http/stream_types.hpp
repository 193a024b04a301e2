#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "transport/deadline.hpp"
#include "transport/tls_stream.hpp"

namespace skiffline::http {
namespace asio = boost::asio;
}

// Types shared by the connection loop, the body reader and the response writer: the
// transport's stream and time limit, and the parser of a request read from them.
namespace skiffline::http::detail {

using transport::Deadline;
using transport::TlsStream;

// The header is parsed by Beast; a chunked body is decoded straight into the caller's buffer.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

}  // namespace skiffline::http::detail
