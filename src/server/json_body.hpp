#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/mapping/mapping.hpp"
#include "server/http/http_error.hpp"
#include "server/http/request.hpp"

namespace skiffline {

// A JSON body as UTF-8 text: a body the content type declares Latin-1 is converted; every
// other charset is taken as UTF-8, whose validity the JSON parser checks.
std::string jsonBodyText(std::string bytes, std::optional<std::string_view> contentType);

// The request's body as it arrives (up to `limit`, else 413), as text in its charset, piece by
// piece to `write`, for a reader that decodes as it goes. A MappingError from
// `write` makes the answer 400 "Request body malformed", once the body is read to its end: a
// body too large is answered 413 whether or not its text went wrong first, as when read whole.
boost::asio::awaitable<void> readJsonBodyInto(http::Request& request, std::size_t limit,
                                              const std::function<void(std::string_view)>& write);

// `text` as a JSON string, quoted and escaped as boost::json::serialize writes it: for
// answers written as text rather than built as a tree.
void appendJsonText(std::string& json, std::string_view text);

// Throws the answer to a body that is not JSON of the wanted record: 400 "Request body
// malformed". The mapping's reason goes to the debug log only.
[[noreturn]] void refuseMalformedBody(const http::Request& request, const MappingError& error);

// The request's body read whole (up to the JSON body limit, else 413), as text in its charset,
// decoded as T; 400 "Request body malformed" when it is not.
template <class T>
boost::asio::awaitable<T> readJsonBody(http::Request& request) {
  auto text = jsonBodyText(co_await request.readAll(), request.header("content-type"));
  try {
    co_return decodeJsonText<T>(text);
  } catch (const MappingError& error) {
    refuseMalformedBody(request, error);
  }
}

}  // namespace skiffline
