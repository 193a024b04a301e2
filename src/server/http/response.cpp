#include "server/http/response.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "server/http/content_type.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline::http {
namespace {

constexpr std::string_view kUtf8Parameter = "; charset=utf-8";
constexpr std::string_view kDefaultTextType = "text/plain";

}  // namespace

Response Response::text(unsigned status, std::string body, std::string_view contentType) {
  Response r;
  r.status = status;
  r.headers.set(boost::beast::http::field::content_type, contentType);
  r.body = std::move(body);
  return r;
}

Response Response::binary(unsigned status, std::string bytes, std::string_view contentType) {
  Response r;
  r.status = status;
  r.headers.set(boost::beast::http::field::content_type, contentType);
  r.body = BinaryBody{std::move(bytes)};
  return r;
}

Response Response::file(unsigned status, FileBody file) {
  Response r;
  r.status = status;
  r.body = std::move(file);
  return r;
}

Response Response::pieces(unsigned status, PiecesBody pieces, std::string_view contentType) {
  Response r;
  r.status = status;
  r.headers.set(boost::beast::http::field::content_type, contentType);
  r.body = std::move(pieces);
  return r;
}

bool isAscii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without the
  // cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> contentTypeForText(std::optional<std::string_view> contentType,
                                              std::string_view body) {
  return contentTypeForText(contentType, isAscii(body));
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::optional<std::string> contentTypeForText(std::optional<std::string_view> contentType,
                                              bool ascii) {
  if (ascii) {
    if (!contentType) return std::nullopt;
    return std::string(*contentType);
  }
  if (!contentType) return std::string(kDefaultTextType) + std::string(kUtf8Parameter);
  if (contentTypeParameter(*contentType, "charset")) return std::string(*contentType);
  return std::string(trimBlanks(*contentType)) + std::string(kUtf8Parameter);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

std::string httpDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // strftime's %a and %b follow the locale; HTTP wants the English names whatever it is.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A date with a four-digit year takes 29 characters, so the terminator fits too; n does not
  // count it.
  std::array<char, 40> text{};
  // tm_year counts from 1900 (1994 is held as 94), while tm_wday and tm_mon start at 0 and index
  // the tables directly.
  int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                        kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900,
                        utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text.data(), static_cast<std::size_t>(n));
}

const std::string& currentHttpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  if (const auto t = std::chrono::system_clock::to_time_t(now); t != second) {
    text = httpDate(now);
    second = t;
  }
  return text;
}

}  // namespace skiffline::http
