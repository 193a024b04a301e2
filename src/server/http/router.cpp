/*
 * Matches a request to a handler by scanning the routes in the order they were added, then awaits
 * that handler's answer or gives the shared 404.
 */
#include "server/http/router.hpp"

#include <algorithm>
#include <utility>

#include "server/http/http_error.hpp"

namespace skiffline::http {
namespace {

const HttpError kNotFound(Status::not_found, "Route not found", HttpError::Form::plainText);

}  // namespace

std::string toUpperAscii(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return upper;
}

void Router::add(std::string method, std::string path, Handler handler) {
  _routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void Router::get(const std::string& path, Handler handler) {
  // Copies the handler here because the next line moves it away; the other order would register an
  // empty one for HEAD.
  add("HEAD", path, handler);
  add("GET", path, std::move(handler));
}

void Router::post(const std::string& path, Handler handler) {
  add("POST", path, std::move(handler));
}

// The pointer leads into `_routes`, so a later add() may reallocate the vector and leave it
// dangling.
const Router::Handler* Router::find(std::string_view method, std::string_view path) const {
  auto upper = toUpperAscii(method);
  for (const auto& route : _routes) {
    if (route.method == upper && route.path == path) return &route.handler;
  }
  return nullptr;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  // The handler stays in `_routes` while its coroutine is suspended, so add no routes once
  // requests are being served.
  const Handler* handler = find(request.method(), request.path());
  if (handler == nullptr) co_return answerFor(kNotFound);
  co_return co_await (*handler)(request);
}

}  // namespace skiffline::http
