/*
 * Turns a response into bytes on the connection and reports whether that connection can carry
 * another request. writeResponse opens the file if there is one to send, lets completeHeaders
 * settle headers and framing, then sends an in-memory body together with its header, or a header
 * followed by the file in pieces. The answer context is shared along this path: completing the
 * headers of a file answer can turn keep-alive off, so that has to happen before the message is
 * filled and the result computed. Each write runs under the transfer timeout.
 */
#include "skiffline_core/http/response_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "skiffline_core/logging.hpp"
#include "skiffline_core/util/unique_fd.hpp"

// GCC 12 takes the recycling allocator Asio uses for coroutine frames for a mismatched
// new/delete pair once writeFileBody is inlined here; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace skiffline::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using bhttp::field;
// Write errors come back as a value in the tuple instead of being thrown, which is why the callers
// below check ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr unsigned kInternalServerError = 500;

// 1xx, 204 and 304 answers never have a body.
bool mayHaveBody(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// The whole text has to be a decimal number: "42" gives 42, while "", "-1", "42x" and values
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void completeStringFraming(Response& response, std::string& body, bool isText) {
  auto& headers = response.headers;
  if (!mayHaveBody(response.status)) {
    body.clear();
    headers.erase(field::content_length);
    return;
  }
  if (isText) {
    auto existing = headers.find(field::content_type);
    std::optional<std::string_view> type;
    if (existing != headers.end())
      type = std::string_view(existing->value().data(), existing->value().size());
    if (auto adjusted = contentTypeForText(type, body)) headers.set(field::content_type, *adjusted);
  }
  // Replaces any length set earlier, so header and body agree. For HEAD the body is still present
  // here, so the length is that of the body which is then left unsent.
  headers.set(field::content_length, std::to_string(body.size()));
}

// Picks how the receiver finds the end of the file: a known length, else chunks from HTTP/1.1 on,
// else the end of the connection.
void completeFileFraming(Response& response, FileBody& file, AnswerContext& context) {
  auto& headers = response.headers;
  if (!file.length) {
    // A handler may announce the length through the header instead of the FileBody.
    if (auto it = headers.find(field::content_length); it != headers.end())
      file.length = parseLength(std::string_view(it->value().data(), it->value().size()));
  }
  if (!mayHaveBody(response.status)) {
    headers.erase(field::content_length);
    return;
  }
  if (file.length) {
    headers.set(field::content_length, std::to_string(*file.length));
  } else if (context.version >= 11) {
    headers.erase(field::content_length);
    headers.set(field::transfer_encoding, "chunked");
  } else {
    // HTTP/1.0 knows no chunks: the end of the connection ends the body.
    headers.erase(field::content_length);
    context.keepAlive = false;
  }
}

asio::awaitable<bool> writeFileBody(TlsStream& stream, Deadline& deadline, int fd,
                                    std::optional<std::uint64_t> length, bool chunked,
                                    const ServerOptions& options) {
  std::unique_ptr<char[]> piece(new char[kFileChunkBytes]);
  // Without a length the loop ends at end of file, as this bound is out of practical reach. With
  // one, no more than the announced bytes are read, even if the file has grown since.
  std::uint64_t left = length.value_or(UINT64_MAX);
  while (left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunkBytes));
    ssize_t n = 0;
    do {
      n = ::read(fd, piece.get(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      log::server()->error("Reading a file answer failed: {}", std::strerror(errno));
      co_return false;
    }
    if (n == 0) {
      // The header has already promised more bytes, so the answer cannot be completed. Returning
      // false reports the connection as not reusable; otherwise the peer would take the next
      // answer for the rest of this file.
      if (length) {
        log::server()->warn("File answer ended {} bytes before its announced length", left);
        co_return false;
      }
      break;
    }
    auto data = asio::buffer(piece.get(), static_cast<std::size_t>(n));
    // Restarted for each piece, so the timeout bounds one write and not the whole transfer.
    deadline.expiresAfter(options.transferTimeout);
    auto [ec, written] = chunked
                             ? co_await asio::async_write(stream, bhttp::make_chunk(data), kTuple)
                             : co_await asio::async_write(stream, data, kTuple);
    if (ec) {
      log::server()->debug("Writing a file answer failed: {}", ec.message());
      co_return false;
    }
    if (length) left -= static_cast<std::uint64_t>(n);
  }
  // The zero-length chunk marks the end of the body; without it the peer keeps waiting for more.
  if (chunked) {
    deadline.expiresAfter(options.transferTimeout);
    auto [ec, written] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
    if (ec) co_return false;
  }
  deadline.expiresNever();
  co_return true;
}

template <class Body>
void fillMessage(bhttp::response<Body>& message, Response& response, const AnswerContext& context) {
  // The assignment replaces all fields of the message, so it comes first; keep_alive comes last
  // because the Connection header it writes depends on the version.
  static_cast<bhttp::fields&>(message) = std::move(response.headers);
  message.result(response.status);
  message.version(context.version);
  message.keep_alive(context.keepAlive);
}

}  // namespace

void completeHeaders(Response& response, AnswerContext& context) {
  auto& headers = response.headers;
  if (headers.find(field::date) == headers.end())
    headers.set(field::date, httpDate(std::chrono::system_clock::now()));
  if (headers.find("X-Powered-By") == headers.end()) headers.set("X-Powered-By", kPoweredBy);
  // The framing is decided here alone: a transfer encoding set earlier would contradict a computed
  // length.
  headers.erase(field::transfer_encoding);
  if (auto* text = std::get_if<std::string>(&response.body))
    completeStringFraming(response, *text, true);
  else if (auto* binary = std::get_if<BinaryBody>(&response.body))
    completeStringFraming(response, binary->bytes, false);
  else
    completeFileFraming(response, std::get<FileBody>(response.body), context);
}

asio::awaitable<bool> writeResponse(TlsStream& stream, Deadline& deadline, Response response,
                                    AnswerContext context, const ServerOptions& options) {
  UniqueFd file;
  // Opened before any header goes out, so that a failure can still become a 500 answer.
  if (auto* body = std::get_if<FileBody>(&response.body); body && !context.headOnly) {
    file = UniqueFd(::open(body->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      log::server()->error("Cannot open the file to send: {}", std::strerror(errno));
      response = Response::text(kInternalServerError, "Internal Server Error", "text/plain");
    }
  }
  completeHeaders(response, context);
  deadline.expiresAfter(options.transferTimeout);
  std::string* inMemory = std::get_if<std::string>(&response.body);
  if (auto* binary = std::get_if<BinaryBody>(&response.body)) inMemory = &binary->bytes;
  if (inMemory && !context.headOnly) {
    // Header and body in one write, so a small answer is one TLS record.
    bhttp::response<bhttp::string_body> message;
    std::string body = std::move(*inMemory);
    fillMessage(message, response, context);
    message.body() = std::move(body);
    auto [ec, n] = co_await bhttp::async_write(stream, message, kTuple);
    deadline.expiresNever();
    co_return !ec && context.keepAlive;
  }
  auto* fileBody = std::get_if<FileBody>(&response.body);
  // Read after completeHeaders, which may have taken the length from the Content-Length header.
  auto length = fileBody ? fileBody->length : std::nullopt;
  bool withBody = fileBody && !context.headOnly && mayHaveBody(response.status);
  bhttp::response<bhttp::empty_body> message;
  fillMessage(message, response, context);
  bool chunked = message.chunked();
  bhttp::response_serializer<bhttp::empty_body> serializer(message);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  deadline.expiresNever();
  if (ec) co_return false;
  if (!withBody) co_return context.keepAlive;
  bool complete = co_await writeFileBody(stream, deadline, file.get(), length, chunked, options);
  co_return complete&& context.keepAlive;
}

}  // namespace skiffline::http::detail
