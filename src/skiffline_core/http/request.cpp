/*
 * Splits an HTTP request target into path and raw query, and gives callers decoded query values,
 * header lookups and the whole body as text. The constructor moves the target into the object
 * before parsing it, because the parsed parts are views into that string and not copies. Query
 * values are decoded on demand; the body is pulled from the body source piece by piece and refused
 * once it exceeds the caller's limit.
 */
#include "skiffline_core/http/request.hpp"

#include <stdexcept>
#include <utility>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>

#include "skiffline_core/http/body_errors.hpp"

namespace skiffline::http {
namespace {

namespace urls = boost::urls;

// A chunked JSON body grows by this much per read.
constexpr std::size_t kReadAllStep = 16 * 1024;

urls::encoding_opts queryDecoding() {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return opts;
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  auto url = urls::parse_uri_reference(target);
  if (!url) return std::nullopt;
  TargetParts parts;
  // Views into `target`: a url_view points into the text it parsed.
  auto path = url->encoded_path();
  // A target such as "?a=1" has an empty path, which is reported as "/".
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

// Takes the first parameter with this name. A key given without a value, as in "?a", yields an
// empty string, whereas an absent key yields nullopt.
std::optional<std::string> Request::query(std::string_view name) const {
  if (!_parts.hasQuery) return std::nullopt;
  // Already validated by splitTarget, so this cannot throw.
  urls::params_view params(_parts.rawQuery, queryDecoding());
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = _headers.find(name);
  if (it == _headers.end()) return std::nullopt;
  auto value = it->value();
  return std::string_view(value.data(), value.size());
}

asio::awaitable<std::string> Request::readAll(std::size_t limit) {
  std::string text;
  auto announced = _body.announcedLength();
  if (announced) {
    // Checked before the buffer is sized, so an oversized announcement costs no memory.
    if (*announced > limit) throw BodyTooLarge();
    text.resize(static_cast<std::size_t>(*announced));
    std::size_t filled = 0;
    while (filled < text.size()) {
      auto n = co_await _body.readSome(asio::buffer(text.data() + filled, text.size() - filled));
      if (n == 0) throw BodyError("Request body ended before its announced length");
      filled += n;
    }
    co_return text;
  }
  for (;;) {
    auto filled = text.size();
    // At most this one step can go beyond the limit: with a limit of 20000, a first read of 16384
    // bytes passes and a second full one, making 32768, throws.
    text.resize(filled + kReadAllStep);
    auto n = co_await _body.readSome(asio::buffer(text.data() + filled, kReadAllStep));
    text.resize(filled + n);
    if (n == 0) co_return text;
    if (text.size() > limit) throw BodyTooLarge();
  }
}

}  // namespace skiffline::http
