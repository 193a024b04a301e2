#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include "server/http/server_options.hpp"

namespace skiffline::http {

namespace asio = boost::asio;

// Where a request's body comes from. The connection implements it over the TLS stream; a test
// can implement it over a string.
class BodySource {
 public:
  // Fills at least one byte of `buffer` (unless it is empty) and returns the count; 0 at the
  // end of the body. Throws BodyError when the body breaks off or is malformed.
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) = 0;
  // The Content-Length the peer announced; none for a chunked body.
  virtual std::optional<std::uint64_t> announcedLength() const = 0;
  // The bytes of the body that have arrived so far, handed out or not (waiting in the socket,
  // counted as they came over the wire). Not for every chunk: it may ask the kernel.
  virtual std::uint64_t received() const = 0;
  // Breaks the body off: the read under way, and every later one, fails with BodyError, and
  // the request's connection is closed once it is answered.
  virtual void cutOff() = 0;
  // Completes once the peer has closed the connection (or it broke), for a handler that waits
  // on something else, such as the user's answer: that wait can then end. It watches whether
  // the body was read or not: what comes meanwhile (the rest of the body, a request the peer
  // sends ahead) stays buffered, in order, for the handler and the connection. Cancellable
  // (per-operation cancellation, as `a || b` of the awaitable operators does).
  virtual asio::awaitable<void> peerLeft() = 0;

 protected:
  ~BodySource() = default;
};

// The request target split into the path and the raw query text ("a=1&b=2", without "?").
struct TargetParts {
  std::string_view path;
  std::string_view rawQuery;
  bool hasQuery = false;
};

// Splits an origin-form or absolute-form target; none when it is not a valid URI reference
// (this includes bad percent escapes in the query).
std::optional<TargetParts> splitTarget(std::string_view target);

// One request as a handler sees it. The header is complete; the body is pulled on demand, so
// a handler that streams an upload never holds more of it than its own buffer.
class Request {
 public:
  // Throws std::invalid_argument when `target` does not pass splitTarget.
  Request(std::string method, std::string target, const boost::beast::http::fields& headers,
          std::string remoteIp, BodySource& body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method as received; the router compares it upper-cased.
  const std::string& method() const { return _method; }
  const std::string& target() const { return _target; }
  std::string_view path() const { return _parts.path; }
  std::string_view rawQuery() const { return _parts.rawQuery; }
  bool hasQuery() const { return _parts.hasQuery; }
  // The first parameter of that name, percent-decoded ("+" read as a blank).
  std::optional<std::string> query(std::string_view name) const;
  // Case-insensitive; the first field of that name.
  std::optional<std::string_view> header(std::string_view name) const;
  const boost::beast::http::fields& headers() const { return _headers; }
  // Dotted IPv4 text of the peer.
  const std::string& remoteIp() const { return _remoteIp; }
  // The secret both ends of this connection took from its TLS session (security/key_proof.hpp);
  // empty where there is none.
  const std::string& channelBinding() const { return _channelBinding; }
  void setChannelBinding(std::string binding) { _channelBinding = std::move(binding); }

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) {
    return _body.readSome(buffer);
  }
  // How much of the body has arrived (see BodySource::received).
  std::uint64_t bodyReceived() const { return _body.received(); }
  // Breaks the body off (see BodySource::cutOff): for a receiver that no longer wants it.
  void cutOff() { _body.cutOff(); }
  // See BodySource::peerLeft.
  asio::awaitable<void> peerLeft() { return _body.peerLeft(); }
  // The whole body as text. Throws BodyTooLarge when it is (or announces to be) longer than
  // `limit`, before reading past the limit.
  asio::awaitable<std::string> readAll(std::size_t limit = kDefaultJsonBodyLimit);
  // The body as it arrives, piece by piece, to `take` (a piece lasts only for the call), for
  // a reader that needs no more of it at once; the same limit as readAll.
  asio::awaitable<void> readEach(std::size_t limit,
                                 const std::function<void(std::string_view)>& take);

 private:
  std::string _method;
  std::string _target;
  TargetParts _parts;
  const boost::beast::http::fields& _headers;
  std::string _remoteIp;
  std::string _channelBinding;
  BodySource& _body;
};

}  // namespace skiffline::http
