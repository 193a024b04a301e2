#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/mapping.hpp"
#include "model/mapping/copy_with.hpp"
#include "model/receive_session_state.hpp"
#include "model/web_send_state.hpp"

namespace skiffline::http {
class Server;

// How a ServerState prints its server handle ("HttpServer@0x...").
constexpr std::string_view skifflineTypeName(const Server* /*tag*/) noexcept {
  return "HttpServer";
}
}  // namespace skiffline::http

namespace skiffline {

// All server-side state. The server service holds the one current value and replaces it
// as a whole; a value read earlier never changes.
struct ServerState {
  std::shared_ptr<http::Server> httpServer{};  // shared by every successive state
  std::string alias{};
  std::int64_t port = 0;
  bool https = true;
  std::optional<ReceiveSessionState> session{};
  std::optional<WebSendState> webSendState{};

  SKIFFLINE_COPY_WITH(ServerState, httpServer, alias, port, https, session, webSendState)
};
SKIFFLINE_RECORD(ServerState, httpServer, alias, port, https, session, webSendState);

}  // namespace skiffline
