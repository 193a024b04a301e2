#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "model/device_description.hpp"
#include "model/server_state.hpp"
#include "server/http/http_error.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace skiffline {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
// The one body of every fixed-text answer: the web page and its script are not shipped.
inline constexpr std::string_view kAssetText = "TAMBLIX is running";

// The model this device names in the info, register and browser download answers.
inline constexpr std::string_view kServedDeviceModel = "headless";

// What every route handler needs from the server: the one current state and the two ways
// of answering. The server service holds the one instance, which holds the state; core
// thread only.
class ServerUtils {
 public:
  using Updater = std::function<std::optional<ServerState>(const std::optional<ServerState>&)>;
  // Told of the state after every turn of the loop that changed it (see onStateChanged).
  using StateListener = std::function<void(const std::optional<ServerState>&)>;

  explicit ServerUtils(boost::asio::any_io_executor executor) : _executor(std::move(executor)) {}
  ServerUtils(const ServerUtils&) = delete;
  ServerUtils& operator=(const ServerUtils&) = delete;

  // The current state. Throws std::logic_error before the server has started (handlers never
  // run then). The reference is to the value current now: copy it to keep a snapshot across
  // a wait or a setState.
  [[nodiscard]] const ServerState& getState() const;
  [[nodiscard]] std::optional<ServerState> getStateOrNull() const;
  // Calls the updater with the current state, stores what it returns as the new current
  // state and returns it (valid until the next change; copy it to keep it). No wait, so a
  // change built in one step from the state it is handed never loses another. Whoever follows
  // the state hears of it after the turn (onStateChanged).
  const std::optional<ServerState>& setState(const Updater& updater);

  // After a turn of the loop in which the state changed (however often), `listener` is
  // called once, on the loop, with the state current then. For screens that follow the
  // state; nothing in the server waits for it.
  void onStateChanged(StateListener listener);

  // This device as the info, register and browser download answers describe it: the alias
  // and fingerprint the server started with, and whether it offers downloads now.
  [[nodiscard]] DeviceDescription describeServed(const std::string& alias,
                                                 const std::string& fingerprint) const;

  // A JSON answer: {"message":message} when a message is given (the body is then ignored),
  // else the body, else {}. Compact text, content type application/json.
  [[nodiscard]] static http::Response responseJson(http::Status status,
                                                   std::optional<boost::json::value> body = {},
                                                   std::optional<std::string> message = {});
  // The fixed text kAssetText with the given status and content type.
  [[nodiscard]] static http::Response responseAsset(
      http::Status status, std::string_view contentType = kHtmlContentType);

 private:
  void stateChanged();

  boost::asio::any_io_executor _executor;
  std::optional<ServerState> _state;
  std::vector<StateListener> _stateListeners;
  bool _notificationPosted = false;
  // Work posted for later turns holds a weak handle, so it finds out if we are gone.
  std::shared_ptr<int> _lifetime = std::make_shared<int>(0);
};

// What handlers learn about the requester.
namespace RequestExt {

// The peer's address as dotted IPv4 text.
[[nodiscard]] std::string ip(const http::Request& request);
// "Browser (OS)", one of them, or "Unknown", from the user-agent header.
[[nodiscard]] std::string deviceInfo(const http::Request& request);

}  // namespace RequestExt

}  // namespace skiffline
