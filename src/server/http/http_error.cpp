/*
 * Turns an HttpError into its Response, with the message sent bare in the plain-text form and
 * wrapped in a JSON object otherwise.
 */
#include "server/http/http_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace skiffline::http {
namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kPlainTextContentType = "text/plain";

}  // namespace

std::string messageJson(const std::string& text) {
  boost::json::object object;
  object["message"] = text;
  // Serializing escapes quotes, backslashes and control characters, so the message may contain
  // them.
  return boost::json::serialize(object);
}

Response answerFor(const HttpError& error) {
  const auto status = static_cast<unsigned>(error.status());
  if (error.form() == HttpError::Form::plainText)
    return Response::text(status, error.what(), kPlainTextContentType);
  return Response::text(status, messageJson(error.what()), kJsonContentType);
}

}  // namespace skiffline::http
