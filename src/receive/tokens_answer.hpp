#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/dto/api_route_builder.hpp"
#include "model/state/file_table.hpp"
#include "server/http/response.hpp"

namespace skiffline {

// The answer to an accepted offer: each file's token by its id (v1), with the session id (v2),
// from `files` as they were when the session was accepted.
boost::asio::awaitable<http::Response> tokensAnswer(ApiVersion mode, std::string sessionId,
                                                    FileTable files);

}  // namespace skiffline
