#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "decision/decisions.hpp"
#include "model/state/web_send_state.hpp"
#include "server/state_part.hpp"
#include "util/lifetime.hpp"
#include "web_send/web_share_events.hpp"

namespace skiffline {

// The files this device offers to browsers and the browsers that asked for them: the only
// owner of the web-send state. The download routes change it through the steps below, each of
// which tells the followers what changed. A browser that waits has its decision asked of the
// decision port, and the verdict written into its session's answer channel, which is all the
// route waits on. Core thread only.
class WebShare final : public StatePart<WebSendState> {
 public:
  using Listener = std::function<void(const WebShareEvent&)>;

  // `decisions` decides on waiting browsers; none: they wait until someone writes their channel.
  WebShare(boost::asio::any_io_executor executor, Decisions* decisions);
  WebShare(const WebShare&) = delete;
  WebShare& operator=(const WebShare&) = delete;
  ~WebShare() override;

  void onEvent(Listener listener) { _listeners.push_back(std::move(listener)); }

  [[nodiscard]] const std::optional<WebSendState>& current() const override { return _state; }
  // Sharing begins, ends (none), or changes as a whole. Every waiting browser of the state
  // before is declined.
  void replace(std::optional<WebSendState> value) override;

  // Opens (or replaces) the session of a browser; a waiting one is asked about. The channel of
  // a session it replaces is closed, so the request waiting on it fails at once.
  void openSession(WebSendSession session);
  // The browser under sessionId was accepted; false when no such session is left.
  bool acceptSession(const std::string& sessionId);
  // Removes the browser's session.
  void removeSession(const std::string& sessionId);

 private:
  void tell(const WebShareEvent& event) const;
  void askAbout(const WebSendSession& session);
  // Ends the question about a session, if one is asked: its asking stops.
  void stopAsking(const std::string& sessionId);
  void closeWaitingChannels(const WebSendState& state);

  boost::asio::any_io_executor _executor;
  Decisions* _decisions;
  std::optional<WebSendState> _state;
  // The questions under way, by a number of their own: each is withdrawn through its signal
  // when its session goes, and forgotten when its asking ends.
  struct Asking {
    std::string sessionId;
    std::unique_ptr<boost::asio::cancellation_signal> withdraw;
  };
  std::map<std::uint64_t, Asking> _asking;
  std::uint64_t _lastAsking = 0;
  std::vector<Listener> _listeners;
  Lifetime _lifetime;
};

}  // namespace skiffline
