#include "server/http/request.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <boost/url/parse.hpp>

#include "server/http/body_errors.hpp"
#include "util/loop_turns.hpp"

namespace skiffline::http {
namespace {

namespace urls = boost::urls;

// A TLS record's worth: what one read of the connection gives at most.
constexpr std::size_t kReadStep = 16 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a query component has anything to decode. (A plain loop: find_first_of looks each
// character up in the set through a call, which costs more than all the rest of a query.)
bool hasEscapes(std::string_view text) {
  for (const char c : text) {
    if (c == '%' || c == '+') return true;
  }
  return false;
}

// One query component with its %XX escapes and '+' (a space) decoded. The target was
// checked when the request was made, so every '%' has two hex digits after it.
std::string decodeComponent(std::string_view text) {
  if (!hasEscapes(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

namespace {

// Characters a path segment or a query may hold as they are (RFC 3986: unreserved, sub-delims,
// ':' and '@', and '/'), with '?' apart: it ends the path and may stand in the query.
constexpr auto kPlainTargetCharacters = [] {
  std::array<bool, 256> plain{};
  for (char c = 'a'; c <= 'z'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) plain[static_cast<unsigned char>(c)] = true;
  return plain;
}();

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The target every peer sends ("/path?query", nothing but those characters and whole %XX
// escapes), split in one pass; none for anything else, which the full parser then decides.
std::optional<TargetParts> splitPlainTarget(std::string_view target) {
  // "//" would begin an authority.
  if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/'))
    return std::nullopt;
  std::size_t question = std::string_view::npos;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (kPlainTargetCharacters[static_cast<unsigned char>(c)]) continue;
    if (c == '?') {
      if (question == std::string_view::npos) question = i;
      continue;
    }
    if (c != '%' || i + 2 >= target.size() || !isHexDigit(target[i + 1]) ||
        !isHexDigit(target[i + 2]))
      return std::nullopt;
    i += 2;
  }
  TargetParts parts;
  parts.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    parts.rawQuery = target.substr(question + 1);
    parts.hasQuery = true;
  }
  return parts;
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view target) {
  if (auto plain = splitPlainTarget(target)) return plain;
  if (target.empty()) return std::nullopt;
  auto url = urls::parse_uri_reference(target);
  if (!url) return std::nullopt;
  TargetParts parts;
  // Views into `target`: a url_view points into the text it parsed.
  auto path = url->encoded_path();
  parts.path = path.empty() ? std::string_view("/") : std::string_view(path.data(), path.size());
  if (url->has_query()) {
    auto query = url->encoded_query();
    parts.rawQuery = std::string_view(query.data(), query.size());
    parts.hasQuery = true;
  }
  return parts;
}

Request::Request(std::string method, std::string target, const boost::beast::http::fields& headers,
                 std::string remoteIp, BodySource& body)
    : _method(std::move(method)),
      _target(std::move(target)),
      _headers(headers),
      _remoteIp(std::move(remoteIp)),
      _body(body) {
  auto parts = splitTarget(_target);
  if (!parts) throw std::invalid_argument("Invalid request target: " + _target);
  _parts = *parts;
}

// Every upload looks up three parameters, so this scans the raw text instead of building a
// parameter view each time; the first parameter of that name wins.
std::optional<std::string> Request::query(std::string_view name) const {
  if (!_parts.hasQuery) return std::nullopt;
  std::string_view rest = _parts.rawQuery;
  for (;;) {
    const auto amp = rest.find('&');
    const auto param = rest.substr(0, amp);
    const auto equals = param.find('=');
    const auto key = param.substr(0, equals);
    const bool plain = !hasEscapes(key);
    if (plain ? key == name : decodeComponent(key) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : decodeComponent(param.substr(equals + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = _headers.find(name);
  if (it == _headers.end()) return std::nullopt;
  auto value = it->value();
  return std::string_view(value.data(), value.size());
}

asio::awaitable<std::string> Request::readAll(std::size_t limit) {
  // The text grows with the bytes that come, never ahead of them: a peer that announces
  // 16 MiB and sends one byte gets 16 MiB of nothing from us.
  std::string text;
  co_await readEach(limit, [&text](std::string_view piece) { text.append(piece); });
  co_return text;
}

asio::awaitable<void> Request::readEach(std::size_t limit,
                                        const std::function<void(std::string_view)>& take) {
  const auto announced = _body.announcedLength();
  if (announced && *announced > limit) throw BodyTooLarge();
  std::array<char, kReadStep> piece;
  std::uint64_t total = 0;
  // A body that arrives as fast as it is read is never waited for, and an offer of 100,000
  // files is decoded here as it streams.
  LoopTurns turns;
  for (;;) {
    std::size_t step = piece.size();
    if (announced) {
      const auto left = *announced - total;
      if (left == 0) co_return;
      step = static_cast<std::size_t>(std::min<std::uint64_t>(step, left));
    }
    const auto n = co_await _body.readSome(asio::buffer(piece.data(), step));
    if (n == 0) {
      if (announced) throw BodyError("Request body ended before its announced length");
      co_return;
    }
    total += n;
    if (total > limit) throw BodyTooLarge();
    take(std::string_view(piece.data(), n));
    co_await turns.afterStep();
  }
}

}  // namespace skiffline::http
