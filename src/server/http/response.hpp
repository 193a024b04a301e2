#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

namespace skiffline::http {

// Which file a path named when it was offered: a file put in its place later (a link, another
// file) is not the one offered.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// How far a file answer has gone: told after each piece written, and once more at its end.
struct FileSent {
  std::uint64_t bytes = 0;  // of the file, sent so far; at the end, all that went
  bool ended = false;
  bool complete = false;  // at the end: every byte announced went out
};

// A file sent from disk while the answer is written, never read whole into memory.
struct FileBody {
  std::string path;
  // The content-length to announce. It is sent as given: when the file turns out shorter, the
  // connection is closed after its last byte (the peer sees a short body); when longer, only
  // this many bytes are sent. None sends the file chunked, to its end.
  std::optional<std::uint64_t> length;
  // When given, the path is opened without following a link and must still be this regular
  // file; anything else is answered as a file that cannot be read.
  std::optional<FileIdentity> identity;
  // Told how the sending goes, on the connection's thread; may be empty. Not told for HEAD.
  std::function<void(const FileSent&)> observer;
};

// Bytes sent as they are: unlike a text body, no charset is ever added to their type.
struct BinaryBody {
  std::string bytes;
};

// Text made piece by piece while it is written, for a large answer made from state that is never
// to be held whole (the tokens of an offer of 100,000 files). `next` gives the next piece, empty
// at the end, each valid until the next call; together they are exactly `length` bytes.
struct PiecesBody {
  std::uint64_t length = 0;
  bool ascii = true;  // as for a text body, the type of a non-ASCII one names UTF-8
  std::function<std::string_view()> next;
};

// What a handler answers. The layer adds "date", "X-Powered-By" (unless set here), the
// framing headers, and the UTF-8 charset for non-ASCII text bodies.
struct Response {
  unsigned status = 200;
  boost::beast::http::fields headers;
  // Text (a std::string), bytes, a file, or text in pieces.
  std::variant<std::string, BinaryBody, FileBody, PiecesBody> body;

  static Response text(unsigned status, std::string body, std::string_view contentType);
  static Response binary(unsigned status, std::string bytes, std::string_view contentType);
  static Response file(unsigned status, FileBody file);
  static Response pieces(unsigned status, PiecesBody pieces, std::string_view contentType);
  static Response binary(boost::beast::http::status status, std::string bytes,
                         std::string_view contentType) {
    return binary(static_cast<unsigned>(status), std::move(bytes), contentType);
  }
  static Response file(boost::beast::http::status status, FileBody file) {
    return Response::file(static_cast<unsigned>(status), std::move(file));
  }
};

// The value of the "X-Powered-By" header.
inline constexpr std::string_view kPoweredBy = "Skiffline";

// True when every byte is 7-bit ASCII.
bool isAscii(std::string_view text);

// The content type a text body is sent with: unchanged for an ASCII body or a type that already
// names a charset; otherwise with "; charset=utf-8" added ("text/plain; charset=utf-8" when
// the handler gave no type at all).
std::optional<std::string> contentTypeForText(std::optional<std::string_view> contentType,
                                              std::string_view body);
std::optional<std::string> contentTypeForText(std::optional<std::string_view> contentType,
                                              bool ascii);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);
// The date of now, made once a second per thread: every answer carries it.
const std::string& currentHttpDate();

}  // namespace skiffline::http
