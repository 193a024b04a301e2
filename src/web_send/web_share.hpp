#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "decision/decisions.hpp"
#include "model/state/web_send_state.hpp"
#include "server/http/response.hpp"
#include "server/state_part.hpp"
#include "util/lifetime.hpp"
#include "web_send/web_share_events.hpp"

namespace skiffline {

// One file to share, and which file its path named when it was chosen (none for bytes held in
// memory): a download sends only that file, never one put at its path later.
struct SharedFile {
  WebSendFile file;
  std::optional<http::FileIdentity> identity;
};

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

  // Starts sharing `files` (in this order, by their ids), in place of whatever was shared:
  // browsers that waited are declined, accepted ones must ask again. Browsers wait for a
  // decision unless `autoAccept`.
  void share(std::vector<SharedFile> files, bool autoAccept);
  // Ends the sharing: every waiting browser is declined, and the routes refuse again.
  void stopSharing() { replace(std::nullopt); }
  // Which file the path of a shared file named when it was chosen; none when not known.
  [[nodiscard]] std::optional<http::FileIdentity> identityOf(const std::string& fileId) const;

  // Opens (or replaces) the session of a browser; a waiting one is asked about. A waiting
  // session it replaces is declined, so the request waiting on it is answered at once.
  void openSession(WebSendSession session);
  // The session under sessionId, opened with the channel `waitedOn` (null: with none), is
  // accepted; false when that session is gone or was replaced meanwhile.
  bool acceptSession(const std::string& sessionId, const AnswerChannel<bool>* waitedOn);
  // Tells the followers how a download goes (BrowserDownload).
  void tellDownload(const BrowserDownload& download) const { tell(download); }
  // Removes the browser's session, if it is still the one opened with `waitedOn`.
  void removeSession(const std::string& sessionId, const AnswerChannel<bool>* waitedOn);

 private:
  void tell(const WebShareEvent& event) const;
  void askAbout(const WebSendSession& session);
  // Ends the question about a session, if one is asked: its asking stops.
  void stopAsking(const std::string& sessionId);
  void declineWaiting(const WebSendState& state);
  // The session under sessionId if it is still the one opened with `waitedOn`.
  WebSendSession* sessionOpenedWith(const std::string& sessionId,
                                    const AnswerChannel<bool>* waitedOn);

  boost::asio::any_io_executor _executor;
  Decisions* _decisions;
  std::optional<WebSendState> _state;
  std::unordered_map<std::string, http::FileIdentity> _identities;  // by file id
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
