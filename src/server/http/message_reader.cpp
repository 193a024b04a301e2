#include "server/http/message_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http/server_options.hpp"

namespace skiffline::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

const error_code kFramingTooLong = make_error_code(boost::system::errc::message_size);

// One step of the parser: over the bytes already buffered if it can make progress with them,
// otherwise after reading more. The parser keeps what it cannot use yet in `buffer`; once that
// reaches `pendingLimit` bytes the peer is sending one line that never ends, and we stop
// reading rather than hold it.
asio::awaitable<error_code> parseSome(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                      RequestParser& parser, std::size_t pendingLimit) {
  for (bool read = buffer.size() == 0;; read = true) {
    if (read && buffer.size() >= pendingLimit) co_return kFramingTooLong;
    if (read) {
      auto [readError, n] = co_await stream.readSome(buffer.prepare(kReadBufferBytes));
      if (readError == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        error_code eofError;
        parser.put_eof(eofError);
        co_return eofError;
      }
      if (readError) co_return readError;
      buffer.commit(n);
    }
    error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

}  // namespace

asio::awaitable<error_code> readRequestHeader(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                              RequestParser& parser) {
  // Stop right after the header: the body is read into buffers the handler gives.
  parser.eager(false);
  while (!parser.is_header_done()) {
    // Beast's header limit answers first; this only bounds the reading.
    if (auto ec = co_await parseSome(stream, buffer, parser, kMaxHeaderBytes + kReadBufferBytes))
      co_return ec;
  }
  co_return error_code();
}

bool isFramingTooLong(const error_code& ec) {
  return ec == kFramingTooLong;
}

asio::awaitable<error_code> readBodyPiece(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                          RequestParser& parser) {
  parser.eager(true);
  co_return co_await parseSome(stream, buffer, parser, kMaxChunkFramingBytes);
}

}  // namespace skiffline::http::detail
