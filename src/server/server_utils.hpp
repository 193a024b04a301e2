#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "model/device_description.hpp"
#include "model/state/server_state.hpp"
#include "server/http/http_error.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/state_part.hpp"

namespace skiffline {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
// The one body of every fixed-text answer: the page and its script while nothing is shared.
inline constexpr std::string_view kAssetText = "TAMBLIX is running";

// What every route handler needs from the server: the state accessors and the two ways of
// answering. The state is not kept here: each part of it has its owner (the receive session,
// the web-send state), and the accessors put it together from them, with the alias, port and
// protocol the server started with. Core thread only.
class ServerUtils {
 public:
  using Updater = std::function<std::optional<ServerState>(const std::optional<ServerState>&)>;

  ServerUtils() = default;
  ServerUtils(const ServerUtils&) = delete;
  ServerUtils& operator=(const ServerUtils&) = delete;

  // The owners of the parts, attached once by whoever builds the server; a part nobody
  // attached is always absent.
  void attach(StatePart<ReceiveSessionState>& session) { _session = &session; }
  void attach(StatePart<WebSendState>& webSend) { _webSend = &webSend; }
  // What the server serves as, once it runs; none again once it stopped.
  void served(std::optional<ServerState> identity);

  // How the connections open now from an address are counted, given by the server's owner
  // once it runs.
  void countConnectionsWith(std::function<std::size_t(const std::string& ip)> count) {
    _countConnections = std::move(count);
  }
  // The connections open now from `ip`, a request's own among them; none while nobody counts.
  [[nodiscard]] std::optional<std::size_t> connectionsFrom(const std::string& ip) const {
    if (!_countConnections) return std::nullopt;
    return _countConnections(ip);
  }
  // The current state, put together now. Throws std::logic_error before the server has
  // started (handlers never run then).
  [[nodiscard]] ServerState getState() const;
  [[nodiscard]] std::optional<ServerState> getStateOrNull() const;
  // Calls the updater with the current state and hands each part of what it returns to the
  // part's owner (which tells its followers); returns the state as it is then. No wait, so a
  // change built in one step from the state it is handed never loses another. Routes change
  // their parts through the owners; this is for whoever holds a whole state.
  std::optional<ServerState> setState(const Updater& updater);

  // Whether browsers may download from this device now (a web-send state exists).
  [[nodiscard]] bool offersDownloads() const { return _webSend && _webSend->current(); }

  // This device as the info, register and browser download answers describe it: the alias it
  // is served under now (the one given before it runs), the fingerprint the server started
  // with, and whether it offers downloads now.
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
  std::optional<ServerState> _served;  // alias, port and protocol; no parts
  StatePart<ReceiveSessionState>* _session = nullptr;
  StatePart<WebSendState>* _webSend = nullptr;
  std::function<std::size_t(const std::string&)> _countConnections;
};

// What handlers learn about the requester.
namespace RequestExt {

// The peer's address as dotted IPv4 text.
[[nodiscard]] std::string ip(const http::Request& request);
// "Browser (OS)", one of them, or "Unknown", from the user-agent header.
[[nodiscard]] std::string deviceInfo(const http::Request& request);

}  // namespace RequestExt

}  // namespace skiffline
