#include "server/server_utils.hpp"

#include <stdexcept>
#include <utility>

#include <boost/json/serialize.hpp>

#include "server/user_agent_analyzer.hpp"

namespace skiffline {

// The parts are dropped so that no old copy can show up in a state whose part has no owner
// attached.
void ServerUtils::served(std::optional<ServerState> identity) {
  if (identity) {
    identity->session.reset();
    identity->webSendState.reset();
  }
  _served = std::move(identity);
}

ServerState ServerUtils::getState() const {
  auto state = getStateOrNull();
  if (!state) throw std::logic_error("The server has not started");
  return std::move(*state);
}

std::optional<ServerState> ServerUtils::getStateOrNull() const {
  if (!_served) return std::nullopt;
  auto state = *_served;
  if (_session) state.session = _session->current();
  if (_webSend) state.webSendState = _webSend->current();
  return state;
}

std::optional<ServerState> ServerUtils::setState(const Updater& updater) {
  auto next = updater(getStateOrNull());
  // No state from the updater clears both parts and the identity, after which getState throws.
  if (!next) {
    if (_session) _session->replace(std::nullopt);
    if (_webSend) _webSend->replace(std::nullopt);
    _served.reset();
    return std::nullopt;
  }
  // The owners get their parts before the identity changes, so one that reads the state inside
  // replace still sees the previous alias and port.
  if (_session) _session->replace(next->session);
  if (_webSend) _webSend->replace(next->webSendState);
  served(*next);
  // Read back from the owners, so the result shows what they hold now, not what the updater asked
  // for.
  return getStateOrNull();
}

DeviceDescription ServerUtils::describeServed(const std::string& alias,
                                              const std::string& fingerprint) const {
  // A device renamed while it runs answers under its new name from then on.
  return DeviceDescription::served(_served ? _served->alias : alias, fingerprint,
                                   offersDownloads());
}

http::Response ServerUtils::responseJson(http::Status status,
                                         std::optional<boost::json::value> body,
                                         std::optional<std::string> message) {
  if (message) return http::answerFor(http::HttpError(status, *message));
  const auto code = static_cast<unsigned>(status);
  // A body holding JSON null still counts as a body and is sent as null; only an absent one gives
  // {}.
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
