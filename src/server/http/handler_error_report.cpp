#include "server/http/handler_error_report.hpp"
#include "util/exception_text.hpp"
#include "util/log_safe.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

// The default back end: frame addresses (and exported names) only. Resolving source lines
// would parse the program's debug information on the core thread, stalling every transfer
// for a second or more; the addresses can be resolved afterwards with addr2line.
#include <boost/stacktrace.hpp>

namespace skiffline::http::detail {
namespace {

constexpr std::string_view kTokenParameter = "token";
constexpr std::string_view kRedacted = "<redacted>";

std::string localTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis.count()));
  return text;
}

}  // namespace

std::string redactTokens(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  while (true) {
    auto end = rawQuery.find('&');
    auto pair = rawQuery.substr(0, end);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == kTokenParameter && eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    out.push_back('&');
    rawQuery.remove_prefix(end + 1);
  }
  return out;
}

std::string handlerErrorReport(const Request& request, std::exception_ptr error) {
  std::ostringstream text;
  text << "ERROR - " << localTimestamp() << '\n';
  // The target and the error's text may carry the peer's words: escaped and cut like them.
  text << logSafe(request.method()) << ' ' << logSafe(request.path());
  if (request.hasQuery()) text << '?' << logSafe(redactTokens(request.rawQuery()));
  text << '\n';
  text << "Error thrown by handler.\n";
  text << logSafe(describeException(error)) << '\n';
  // C++ exceptions do not carry the stack of their throw; this is the stack where the layer
  // caught it, which at least names the thread and the connection loop.
  text << boost::stacktrace::stacktrace();
  return text.str();
}

void reportHandlerError(const Request& request, std::exception_ptr error) {
  auto report = handlerErrorReport(request, error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace skiffline::http::detail
