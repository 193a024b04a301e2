#include "server/http/response_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/http/http_error.hpp"
#include "util/logging.hpp"
#include "util/loop_turns.hpp"
#include "util/unique_fd.hpp"

// GCC 12 takes the recycling allocator Asio uses for coroutine frames for a mismatched
// new/delete pair once writeFileAnswer is inlined here; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace skiffline::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using bhttp::field;
using boost::system::error_code;

// An in-memory body up to this size goes out in the header's write.
constexpr std::size_t kJoinedBodyLimit = 64 * 1024;

// 1xx, 204 and 304 answers never have a body.
bool mayHaveBody(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void completeTextType(Response& response, bool ascii) {
  auto& headers = response.headers;
  auto existing = headers.find(field::content_type);
  std::optional<std::string_view> type;
  if (existing != headers.end())
    type = std::string_view(existing->value().data(), existing->value().size());
  if (auto adjusted = contentTypeForText(type, ascii)) headers.set(field::content_type, *adjusted);
}

void completeStringFraming(Response& response, std::string& body, bool isText) {
  auto& headers = response.headers;
  if (!mayHaveBody(response.status)) {
    body.clear();
    headers.erase(field::content_length);
    return;
  }
  if (isText) completeTextType(response, isAscii(body));
  headers.set(field::content_length, std::to_string(body.size()));
}

void completePiecesFraming(Response& response, const PiecesBody& pieces) {
  auto& headers = response.headers;
  if (!mayHaveBody(response.status)) {
    headers.erase(field::content_length);
    return;
  }
  completeTextType(response, pieces.ascii);
  headers.set(field::content_length, std::to_string(pieces.length));
}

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

}  // namespace

// The same bytes as Beast's serializer writes for the header, made in one pass: its serializer
// walks a view of buffers for each piece, which cost more than the rest of a small answer.
std::string headerText(const bhttp::response_header<>& head) {
  const auto reason = head.reason().empty() ? bhttp::obsolete_reason(head.result()) : head.reason();
  std::size_t size = 13 + reason.size() + 4;
  for (const auto& f : head) size += f.name_string().size() + f.value().size() + 4;
  std::string text;
  text.reserve(size);
  const unsigned code = head.result_int();
  text += "HTTP/";
  text += static_cast<char>('0' + head.version() / 10);
  text += '.';
  text += static_cast<char>('0' + head.version() % 10);
  text += ' ';
  text += static_cast<char>('0' + code / 100 % 10);
  text += static_cast<char>('0' + code / 10 % 10);
  text += static_cast<char>('0' + code % 10);
  text += ' ';
  text.append(reason.data(), reason.size());
  text += "\r\n";
  for (const auto& f : head) {
    const auto name = f.name_string();
    const auto value = f.value();
    text.append(name.data(), name.size()).append(": ").append(value.data(), value.size());
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

namespace {

// Room for the header and a chunk's size line before the piece and its CRLF after, so each
// write is one buffer.
constexpr std::size_t kChunkHead = 18;
constexpr std::size_t kChunkTail = 2;

// Puts a chunk's size line before the `size` bytes at `data` and its CRLF after them (the room
// for both is there); returns where the chunk starts.
char* frameChunk(char* data, std::size_t size) {
  char sizeLine[kChunkHead];
  auto [end, ec] = std::to_chars(sizeLine, sizeLine + kChunkHead - 2, size, 16);
  *end++ = '\r';
  *end++ = '\n';
  auto lineSize = static_cast<std::size_t>(end - sizeLine);
  char* start = data - lineSize;
  std::memcpy(start, sizeLine, lineSize);
  std::memcpy(data + size, "\r\n", kChunkTail);
  return start;
}

ssize_t readPiece(int fd, char* data, std::size_t want) {
  ssize_t n = 0;
  do {
    n = ::read(fd, data, want);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The header goes out with the first piece of the file, so a small file's answer is one TLS
// record and one send, as a text answer is.
asio::awaitable<bool> writeFileAnswer(TlsStream& stream, Deadline& deadline,
                                      std::string_view header, int fd,
                                      std::optional<std::uint64_t> length, bool chunked,
                                      const ServerOptions& options,
                                      const std::function<void(const FileSent&)>& observer,
                                      std::uint64_t& sent) {
  const std::size_t before = header.size() + kChunkHead;
  // A small file's answer takes no more room than it needs: a piece's worth for each would be a
  // large allocation, and freeing it a consolidation of the heap, per answer.
  const auto room = static_cast<std::size_t>(
      std::min<std::uint64_t>(length.value_or(kFileChunkBytes), kFileChunkBytes));
  std::unique_ptr<char[]> piece(new char[before + room + kChunkTail]);
  char* data = piece.get() + before;
  std::uint64_t left = length.value_or(UINT64_MAX);
  bool headerSent = false;
  while (left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
    const ssize_t n = readPiece(fd, data, want);
    if (n < 0) log::server()->error("Reading a file answer failed: {}", std::strerror(errno));
    if (n == 0 && length)
      log::server()->warn("File answer ended {} bytes before its announced length", left);
    if (n < 0 || (n == 0 && length)) {
      // The header still goes out first: the peer sees the answer cut short, as after any piece.
      if (!headerSent) {
        deadline.expiresAfter(options.transferTimeout);
        co_await stream.writeAll(asio::buffer(header));
      }
      co_return false;
    }
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    char* start = data;
    std::size_t total = size;
    if (chunked) {
      start = frameChunk(data, size);
      total = static_cast<std::size_t>(data - start) + size + kChunkTail;
    }
    if (!headerSent) {
      start -= header.size();
      std::memcpy(start, header.data(), header.size());
      total += header.size();
      headerSent = true;
    }
    deadline.expiresAfter(options.transferTimeout);
    if (auto ec = co_await stream.writeAll(asio::buffer(start, total))) {
      log::server()->debug("Writing a file answer failed: {}", ec.message());
      co_return false;
    }
    if (length) left -= static_cast<std::uint64_t>(n);
    sent += size;
    // After the last piece the end is told at once, with the same count.
    if (observer && left > 0) observer(FileSent{.bytes = sent});
  }
  // An empty file's answer, or a chunked one, still has its header or its last chunk to send.
  std::string rest = headerSent ? std::string() : std::string(header);
  if (chunked) rest += "0\r\n\r\n";
  if (!rest.empty()) {
    deadline.expiresAfter(options.transferTimeout);
    if (co_await stream.writeAll(asio::buffer(rest))) co_return false;
  }
  deadline.expiresNever();
  co_return true;
}

// The file the body names, or none (errno set) when it cannot be opened or is no longer the file
// it was offered as. With an identity to hold it to, a link is not followed and a FIFO or device
// put in its place is not waited on (O_NONBLOCK; reads of a regular file ignore it).
UniqueFd openFileBody(const FileBody& body) {
  if (!body.identity) return UniqueFd(::open(body.path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd file(::open(body.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return file;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return UniqueFd();
  const FileIdentity found{.device = static_cast<std::uint64_t>(status.st_dev),
                           .inode = static_cast<std::uint64_t>(status.st_ino)};
  if (!S_ISREG(status.st_mode) || found != *body.identity) {
    errno = ESTALE;
    return UniqueFd();
  }
  return file;
}

// Header and body in one write, so a small answer is one TLS record; a big one (the tokens
// of a large offer) is not copied for that.
asio::awaitable<error_code> writeInMemoryAnswer(TlsStream& stream, std::string& text,
                                                const std::string& body,
                                                const AnswerContext& context) {
  error_code ec;
  if (body.size() <= kJoinedBodyLimit) {
    text += body;
    // (Not as the arms of ?: : GCC 12 runs both co_awaits there.)
    if (context.moreRequestsHere && context.keepAlive)
      ec = co_await stream.writeSoon(asio::buffer(text));
    else
      ec = co_await stream.writeAll(asio::buffer(text));
  } else {
    ec = co_await stream.writeAll(asio::buffer(text));
    if (!ec) ec = co_await stream.writeAll(asio::buffer(body));
  }
  co_return ec;
}

// The header, then the pieces as they are made; false when a write failed or the pieces did not
// come to the length announced.
asio::awaitable<bool> writePiecesAnswer(TlsStream& stream, Deadline& deadline,
                                        const std::string& text, PiecesBody& pieces,
                                        const ServerOptions& options) {
  auto ec = co_await stream.writeAll(asio::buffer(text));
  std::uint64_t written = 0;
  // A peer that reads as fast as we write is never waited for: the 8 MB answer to an offer
  // of 100,000 files would be made and written in one stretch of the loop.
  LoopTurns turns;
  for (auto piece = pieces.next(); !ec && !piece.empty(); piece = pieces.next()) {
    written += piece.size();
    if (written > pieces.length) break;
    deadline.expiresAfter(options.transferTimeout);
    ec = co_await stream.writeAll(asio::buffer(piece.data(), piece.size()));
    if (!ec) co_await turns.afterStep();
  }
  deadline.expiresNever();
  if (!ec && written != pieces.length) {
    // Whatever the peer got is not the announced body: the connection must end here.
    log::server()->error("An answer in pieces came to {} bytes, announced as {}", written,
                         pieces.length);
    co_return false;
  }
  co_return !ec;
}

void fillHeader(bhttp::response<bhttp::empty_body>& head, Response& response,
                const AnswerContext& context) {
  static_cast<bhttp::fields&>(head) = std::move(response.headers);
  head.result(response.status);
  head.version(context.version);
  head.keep_alive(context.keepAlive);
}

}  // namespace

void completeHeaders(Response& response, AnswerContext& context) {
  auto& headers = response.headers;
  if (headers.find(field::date) == headers.end())
    headers.set(field::date, currentHttpDate());
  if (headers.find("X-Powered-By") == headers.end()) headers.set("X-Powered-By", kPoweredBy);
  headers.erase(field::transfer_encoding);
  if (auto* text = std::get_if<std::string>(&response.body))
    completeStringFraming(response, *text, true);
  else if (auto* binary = std::get_if<BinaryBody>(&response.body))
    completeStringFraming(response, binary->bytes, false);
  else if (auto* pieces = std::get_if<PiecesBody>(&response.body))
    completePiecesFraming(response, *pieces);
  else
    completeFileFraming(response, std::get<FileBody>(response.body), context);
}

asio::awaitable<bool> writeResponse(TlsStream& stream, Deadline& deadline, Response response,
                                    AnswerContext context, const ServerOptions& options) {
  UniqueFd file;
  // Whoever follows the file hears how it ended, however it ended.
  std::function<void(const FileSent&)> observer;
  if (auto* body = std::get_if<FileBody>(&response.body); body && !context.headOnly) {
    observer = std::move(body->observer);
    file = openFileBody(*body);
    if (file.get() < 0) {
      log::server()->error("Cannot open the file to send: {}", std::strerror(errno));
      response = answerFor(HttpError(Status::internal_server_error, "Internal Server Error",
                                     HttpError::Form::plainText));
    }
  }
  std::uint64_t sent = 0;
  const auto ended = [&observer, &sent](bool complete) {
    if (observer) observer(FileSent{.bytes = sent, .ended = true, .complete = complete});
  };
  completeHeaders(response, context);
  deadline.expiresAfter(options.transferTimeout);
  std::string* inMemory = std::get_if<std::string>(&response.body);
  if (auto* binary = std::get_if<BinaryBody>(&response.body)) inMemory = &binary->bytes;
  bhttp::response<bhttp::empty_body> head;
  fillHeader(head, response, context);
  std::string text = headerText(head);
  if (inMemory && !context.headOnly) {
    const auto ec = co_await writeInMemoryAnswer(stream, text, *inMemory, context);
    deadline.expiresNever();
    ended(false);
    co_return !ec && context.keepAlive;
  }
  if (auto* pieces = std::get_if<PiecesBody>(&response.body);
      pieces && !context.headOnly && mayHaveBody(response.status)) {
    const bool whole = co_await writePiecesAnswer(stream, deadline, text, *pieces, options);
    co_return whole && context.keepAlive;
  }
  auto* fileBody = std::get_if<FileBody>(&response.body);
  auto length = fileBody ? fileBody->length : std::nullopt;
  bool withBody = fileBody && !context.headOnly && mayHaveBody(response.status);
  bool chunked = head.chunked();
  if (!withBody) {
    auto ec = co_await stream.writeAll(asio::buffer(text));
    deadline.expiresNever();
    ended(false);
    co_return !ec && context.keepAlive;
  }
  bool complete = co_await writeFileAnswer(stream, deadline, text, file.get(), length, chunked,
                                           options, observer, sent);
  ended(complete);
  co_return complete&& context.keepAlive;
}

}  // namespace skiffline::http::detail
