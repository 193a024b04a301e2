/*
 * Gives route handlers access to the state held by ServerService and builds their answers. State
 * reads and writes go straight to the service's own member, as a friend, so handlers and the
 * service see one value; the answer and request helpers touch no state.
 */
#include "skiffline_core/server_utils.hpp"

#include <stdexcept>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "skiffline_core/server_provider.hpp"
#include "skiffline_core/user_agent_analyzer.hpp"

namespace skiffline {

const ServerState& ServerUtils::getState() const {
  if (!_service._state) throw std::logic_error("The server has not started");
  return *_service._state;
}

std::optional<ServerState> ServerUtils::getStateOrNull() const {
  return _service._state;
}

// An updater that returns none clears the state: getState() then throws, and the service would
// accept a new start.
const std::optional<ServerState>& ServerUtils::setState(const Updater& updater) {
  _service._state = updater(_service._state);
  return _service._state;
}

http::Response ServerUtils::responseJson(unsigned status, std::optional<boost::json::value> body,
                                         std::optional<std::string> message) {
  std::string text;
  // An empty message still counts as given and yields {"message":""}.
  if (message) {
    boost::json::object object;
    object["message"] = *message;
    text = boost::json::serialize(object);
  } else if (body) {
    text = boost::json::serialize(*body);
  } else {
    text = "{}";
  }
  return http::Response::text(status, std::move(text), kJsonContentType);
}

http::Response ServerUtils::responseAsset(unsigned status, std::string_view contentType) {
  return http::Response::text(status, std::string(kAssetText), contentType);
}

namespace RequestExt {

std::string ip(const http::Request& request) {
  return request.remoteIp();
}

std::string deviceInfo(const http::Request& request) {
  return describeUserAgent(request.header("user-agent"));
}

}  // namespace RequestExt

}  // namespace skiffline
