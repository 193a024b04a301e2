#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/mapping/mapping.hpp"
#include "model/mapping/copy_with.hpp"
#include "model/state/receive_session_state.hpp"
#include "model/state/web_send_state.hpp"

namespace skiffline {

// The server-side state as the routes read it: what the server serves as, the receive session
// and the web-send state. A value: the parts' owners hold the parts (ServerUtils puts them
// together), and a value read earlier never changes.
struct ServerState {
  std::string alias{};
  std::int64_t port = 0;
  bool https = true;
  std::optional<ReceiveSessionState> session{};
  std::optional<WebSendState> webSendState{};

  SKIFFLINE_COPY_WITH(ServerState, alias, port, https, session, webSendState)
};
SKIFFLINE_RECORD(ServerState, alias, port, https, session, webSendState);

}  // namespace skiffline
