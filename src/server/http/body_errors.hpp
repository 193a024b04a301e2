#pragma once

#include <stdexcept>
#include <string>

#include "server/http/http_error.hpp"

namespace skiffline::http {

// The request body broke off (connection lost, stalled) or is malformed (bad chunk framing).
// After it the connection is unusable; the layer closes it once the handler has answered.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by Request::readAll when the body is longer than the caller allows. A handler lets it
// through; the layer answers 413 {"message":"Request body too large"} and closes the
// connection without reading the rest.
class BodyTooLarge : public HttpError {
 public:
  BodyTooLarge()
      : HttpError(Status::payload_too_large, "Request body too large", Form::json, true) {}
};

}  // namespace skiffline::http
