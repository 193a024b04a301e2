#include "server/json_body.hpp"

#include <array>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/json/serializer.hpp>

#include "server/http/content_type.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {

namespace {

bool declaresLatin1(std::optional<std::string_view> contentType) {
  const auto charset =
      contentType ? http::contentTypeParameter(*contentType, "charset") : std::nullopt;
  return charset && (boost::beast::iequals(*charset, "iso-8859-1") ||
                     boost::beast::iequals(*charset, "latin1"));
}

void appendLatin1AsUtf8(std::string& text, std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
}

}  // namespace

std::string jsonBodyText(std::string bytes, std::optional<std::string_view> contentType) {
  if (!declaresLatin1(contentType)) return bytes;
  std::string text;
  text.reserve(bytes.size());
  appendLatin1AsUtf8(text, bytes);
  return text;
}

boost::asio::awaitable<void> readJsonBodyInto(http::Request& request, std::size_t limit,
                                              const std::function<void(std::string_view)>& write) {
  const bool latin1 = declaresLatin1(request.header("content-type"));
  std::optional<MappingError> malformed;
  std::string converted;
  co_await request.readEach(limit, [&](std::string_view piece) {
    if (malformed) return;
    try {
      if (!latin1) return write(piece);
      converted.clear();
      appendLatin1AsUtf8(converted, piece);
      write(converted);
    } catch (const MappingError& error) {
      malformed = error;
    }
  });
  if (malformed) refuseMalformedBody(request, *malformed);
}

void appendJsonText(std::string& json, std::string_view text) {
  boost::json::serializer writer;
  writer.reset(boost::json::string_view(text.data(), text.size()));
  std::array<char, 256> buffer;
  while (!writer.done()) {
    const auto written = writer.read(buffer.data(), buffer.size());
    json.append(written.data(), written.size());
  }
}

void refuseMalformedBody(const http::Request& request, const MappingError& error) {
  // The error names the member that failed by its path, and a map's keys are the peer's.
  log::server()->debug("Body of {} refused: {}", logSafe(request.path()), logSafe(error.what()));
  throw http::HttpError(http::Status::bad_request, "Request body malformed");
}

}  // namespace skiffline
