#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/state/web_send_state.hpp"
#include "server/http/response.hpp"

// What the sharing tells its followers (a card in the window, a terminal), on the core thread,
// as it happens. References are valid during the call only.
namespace skiffline {

// Sharing began, ended, or its offer was replaced as a whole.
struct SharingChanged {
  const std::optional<WebSendState>& state;
};
// A browser asked and waits for the decision.
struct BrowserWaiting {
  const WebSendSession& session;
};
// A browser was accepted and may download.
struct BrowserAccepted {
  const WebSendSession& session;
};
// A browser's session is gone: declined, or replaced by a newer request from its address.
struct BrowserRemoved {
  const std::string& sessionId;
};

// A file going out to an accepted browser: told as its pieces are written, and at its end.
struct BrowserDownload {
  std::uint64_t download;  // a number of its own, new for every download of the run
  const std::string& ip;
  // Never empty; a follower may keep it beyond the call.
  std::shared_ptr<const FileDto> file;
  const http::FileSent& sent;
};

using WebShareEvent =
    std::variant<SharingChanged, BrowserWaiting, BrowserAccepted, BrowserRemoved, BrowserDownload>;

}  // namespace skiffline
