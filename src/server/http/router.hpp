#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace skiffline::http {

// Routes are fixed paths, tried in the order they were added; the first whose method equals
// the request's method upper-cased and whose path equals the whole request path
// (case-sensitively) answers.
class Router {
 public:
  using Handler = std::function<asio::awaitable<Response>(Request&)>;

  // `method` is compared as given, so pass it upper-case.
  void add(std::string method, std::string path, Handler handler);
  // Adds HEAD then GET for `path`, both with `handler`. The layer sends a HEAD answer's headers
  // (content-length included) without its body.
  void get(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);

  // The handler for this method and path, or null.
  const Handler* find(std::string_view method, std::string_view path) const;
  // Runs the matching handler, or answers 404 "Route not found".
  asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> _routes;
};

// A handler whose answer is known without waiting still has to give a coroutine.
inline asio::awaitable<Response> ready(Response response) {
  co_return response;
}

// Upper-cases ASCII letters only; methods are tokens, never localized.
std::string toUpperAscii(std::string_view text);

}  // namespace skiffline::http
