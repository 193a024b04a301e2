#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "server/http/request.hpp"

namespace skiffline::http::detail {

// The text written to stderr when a handler throws: "ERROR - " and the local time, the request
// line (method, path, "?" and the query when there is one), "Error thrown by handler.", the
// error's text and a stack trace. Upload tokens in the query are shown as <redacted>.
std::string handlerErrorReport(const Request& request, std::exception_ptr error);

// Writes the report to stderr in one piece.
void reportHandlerError(const Request& request, std::exception_ptr error);

// The query with the value of every "token" parameter replaced by "<redacted>".
std::string redactTokens(std::string_view rawQuery);

}  // namespace skiffline::http::detail
