#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "server/http/stream_types.hpp"

namespace skiffline::http::detail {

// Feeds Beast's parser from the connection's buffer, reading more from the stream whenever the
// parser needs more. The errors are those of Beast's own reads: end_of_stream when the peer
// closed before a message began, partial_message when it closed inside one, the parser's
// errors for bytes that are not HTTP, and the stream's errors otherwise.

// Until the whole request header is parsed.
asio::awaitable<boost::system::error_code> readRequestHeader(TlsStream& stream,
                                                             boost::beast::flat_buffer& buffer,
                                                             RequestParser& parser);

// Until some of a chunked body is decoded into the parser's body buffer (need_buffer once that
// buffer is full) or the body ends. A chunk line or a trailer that grows past
// kMaxChunkFramingBytes without ending fails with isFramingTooLong.
bool isFramingTooLong(const boost::system::error_code& ec);

asio::awaitable<boost::system::error_code> readBodyPiece(TlsStream& stream,
                                                         boost::beast::flat_buffer& buffer,
                                                         RequestParser& parser);

}  // namespace skiffline::http::detail
