#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "skiffline_core/http/response.hpp"
#include "skiffline_core/server_utils.hpp"

// The status codes and small answer builders shared by the receive and web-send routes.
namespace skiffline::route_answers {

inline constexpr unsigned kOk = 200;
inline constexpr unsigned kBadRequest = 400;
inline constexpr unsigned kForbidden = 403;
inline constexpr unsigned kConflict = 409;
inline constexpr unsigned kPreconditionFailed = 412;
inline constexpr unsigned kPayloadTooLarge = 413;
inline constexpr unsigned kServerError = 500;

// An error answer: {"message": text}.
inline http::Response message(unsigned status, std::string_view text) {
  return ServerUtils::responseJson(status, std::nullopt, std::string(text));
}

// A route whose answer is known without waiting still has to be a coroutine.
inline boost::asio::awaitable<http::Response> ready(http::Response response) {
  co_return response;
}

}  // namespace skiffline::route_answers
