#include "server/http/departure_log.hpp"

#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline::http::detail {

void DepartureLog::note(const Request& request, std::string_view reason, Clock::time_point now) {
  if (_open && now - _windowStart < kWindow) {
    ++_unwritten;
    return;
  }
  if (_unwritten > 0) {
    log::server()->info(
        "{} more request bodies ended early within the minute after the last such line",
        _unwritten);
  }
  _open = true;
  _windowStart = now;
  _unwritten = 0;
  // The path is the peer's text; the query is left out, as it may carry an upload's token.
  log::server()->info("{} (from {}, {} {})", reason, request.remoteIp(), logSafe(request.method()),
                      logSafe(request.path()));
}

}  // namespace skiffline::http::detail
