#include "server/server_utils.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include "server/user_agent_analyzer.hpp"

namespace skiffline {

const ServerState& ServerUtils::getState() const {
  if (!_state) throw std::logic_error("The server has not started");
  return *_state;
}

std::optional<ServerState> ServerUtils::getStateOrNull() const {
  return _state;
}

const std::optional<ServerState>& ServerUtils::setState(const Updater& updater) {
  _state = updater(_state);
  stateChanged();
  return _state;
}

void ServerUtils::onStateChanged(StateListener listener) {
  _stateListeners.push_back(std::move(listener));
}

void ServerUtils::stateChanged() {
  if (_notificationPosted || _stateListeners.empty()) return;
  _notificationPosted = true;
  boost::asio::post(_executor, [this, alive = std::weak_ptr<int>(_lifetime)] {
    if (alive.expired()) return;
    _notificationPosted = false;
    for (const auto& listener : _stateListeners) listener(_state);
  });
}

DeviceDescription ServerUtils::describeServed(const std::string& alias,
                                              const std::string& fingerprint) const {
  return DeviceDescription{
      .alias = alias,
      .deviceModel = std::string(kServedDeviceModel),
      .deviceType = DeviceType::desktop,
      .fingerprint = fingerprint,
      .download = getState().webSendState.has_value(),
  };
}

http::Response ServerUtils::responseJson(http::Status status,
                                         std::optional<boost::json::value> body,
                                         std::optional<std::string> message) {
  if (message) return http::answerFor(http::HttpError(status, *message));
  const auto code = static_cast<unsigned>(status);
  if (body) return http::Response::text(code, boost::json::serialize(*body), kJsonContentType);
  return http::Response::text(code, "{}", kJsonContentType);
}

http::Response ServerUtils::responseAsset(http::Status status, std::string_view contentType) {
  return http::Response::text(static_cast<unsigned>(status), std::string(kAssetText), contentType);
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
