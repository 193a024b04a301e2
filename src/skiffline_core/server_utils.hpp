#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "skiffline_core/http/request.hpp"
#include "skiffline_core/http/response.hpp"
#include "skiffline_core/model/server_state.hpp"

namespace skiffline {

class ServerService;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
// The one body of every fixed-text answer: the web page and its script are not shipped.
inline constexpr std::string_view kAssetText = "TAMBLIX is running";

// How this device describes itself in the info, register and browser download answers.
inline constexpr std::string_view kServedProtocolVersion = "2.0";
inline constexpr std::string_view kServedDeviceModel = "headless";

// What every route handler needs from the server: the one current state and the two ways
// of answering. Bound to its service; core thread only.
class ServerUtils {
 public:
  using Updater = std::function<std::optional<ServerState>(const std::optional<ServerState>&)>;

  explicit ServerUtils(ServerService& service) : _service(service) {}

  // The current state. Throws std::logic_error before the server has started (handlers never
  // run then). The reference is to the value current now: copy it to keep a snapshot across
  // a wait or a setState.
  [[nodiscard]] const ServerState& getState() const;
  [[nodiscard]] std::optional<ServerState> getStateOrNull() const;
  // Calls the updater with the current state, stores what it returns as the new current
  // state and returns it (valid until the next change; copy it to keep it). Nothing else
  // happens: no notification, no wait, so a change built in one step from the state it is
  // handed never loses another.
  const std::optional<ServerState>& setState(const Updater& updater);

  // A JSON answer: {"message":message} when a message is given (the body is then ignored),
  // else the body, else {}. Compact text, content type application/json.
  [[nodiscard]] static http::Response responseJson(unsigned status,
                                                   std::optional<boost::json::value> body = {},
                                                   std::optional<std::string> message = {});
  // The fixed text kAssetText with the given status and content type.
  [[nodiscard]] static http::Response responseAsset(
      unsigned status, std::string_view contentType = kHtmlContentType);

 private:
  ServerService& _service;
};

// What handlers learn about the requester.
namespace RequestExt {

// The peer's address as dotted IPv4 text.
[[nodiscard]] std::string ip(const http::Request& request);
// "Browser (OS)", one of them, or "Unknown", from the user-agent header.
[[nodiscard]] std::string deviceInfo(const http::Request& request);

}  // namespace RequestExt

}  // namespace skiffline
