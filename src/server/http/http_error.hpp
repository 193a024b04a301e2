#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "server/http/response.hpp"

namespace skiffline::http {

using Status = boost::beast::http::status;

// An error that is the answer: a status and a message. Route handlers throw it ("No
// permission", 403); the HTTP layer turns it into the answer, here and nowhere else
// (answerFor). A handler's errors are JSON, {"message": text}; the layer's own ("Bad
// Request", "Route not found") are plain text, as peers have always seen them.
class HttpError : public std::runtime_error {
 public:
  enum class Form { json, plainText };

  HttpError(Status status, std::string_view message, Form form = Form::json,
            bool closesConnection = false)
      : std::runtime_error(std::string(message)),
        _status(status),
        _form(form),
        _closesConnection(closesConnection) {}

  Status status() const { return _status; }
  Form form() const { return _form; }
  // The rest of the request is not read: the connection closes after the answer.
  bool closesConnection() const { return _closesConnection; }

 private:
  Status _status;
  Form _form;
  bool _closesConnection;
};

// The answer an error becomes.
Response answerFor(const HttpError& error);

// The compact JSON text {"message":text}.
std::string messageJson(const std::string& text);

}  // namespace skiffline::http
