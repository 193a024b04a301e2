#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "server/http/response.hpp"
#include "server/http/server_options.hpp"
#include "server/http/stream_types.hpp"

namespace skiffline::http::detail {

struct AnswerContext {
  unsigned version = 11;  // of the request: 10 or 11
  bool headOnly = false;  // a HEAD request: the headers of the full answer, no body
  bool keepAlive = true;  // may be turned off when the body can only end with the connection
  // The next request is already here: a small answer may wait to go out with the next ones
  // (TlsStream::writeSoon).
  bool moreRequestsHere = false;
};

// Adds what every answer carries (date, X-Powered-By, charset of non-ASCII text, framing,
// Connection) to `response`, leaving what the handler set. Pure apart from the clock.
void completeHeaders(Response& response, AnswerContext& context);

// The status line and the fields of `head`, as they go on the wire, with the empty line after.
std::string headerText(const boost::beast::http::response_header<>& head);

// Writes the answer. A file body is opened first (a file that cannot be opened turns the answer
// into 500) and then sent piece by piece. False when the connection cannot carry another
// request: a write failed, or a file ended before its announced length.
asio::awaitable<bool> writeResponse(TlsStream& stream, Deadline& deadline, Response response,
                                    AnswerContext context, const ServerOptions& options);

}  // namespace skiffline::http::detail
