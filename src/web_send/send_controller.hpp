#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "model/state/web_send_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "server/server_service.hpp"
#include "server/server_utils.hpp"
#include "web_send/web_share.hpp"

namespace skiffline {

inline constexpr std::string_view kScriptContentType = "text/javascript; charset=utf-8";
inline constexpr std::string_view kDownloadContentType = "application/octet-stream";

// The web-send routes, through which a browser on the network downloads the files this
// device offers. Everything they serve hangs off the web-send state, which the sharing owns;
// without one they answer their refusals.
class SendController final : public RouteProvider {
 public:
  // The sharing is attached to `serverUtils`; `decisions` decides on waiting browsers.
  SendController(ServerUtils& serverUtils, boost::asio::any_io_executor executor,
                 Decisions* decisions = nullptr);

  // What is shared, and the browsers that asked, for those who follow it.
  WebShare& share() { return _share; }

  // "/", "/main.js", "/i18n.json", prepare-download and download, in this order.
  void installRoutes(http::Router& router, const std::string& alias,
                     const std::string& fingerprint) override;

 private:
  http::Response _pageHandler(const std::string& alias) const;
  http::Response _scriptHandler() const;
  http::Response _textsHandler() const;
  boost::asio::awaitable<http::Response> _prepareDownloadHandler(http::Request& request,
                                                                 const std::string& alias,
                                                                 const std::string& fingerprint);
  http::Response _downloadHandler(const http::Request& request) const;

  // The answer to an accepted browser: who offers which files, for this session.
  http::Response downloadAnswer(const WebSendState& offered, const std::string& sessionId,
                                const std::string& alias, const std::string& fingerprint) const;

  // What tells the followers of the sharing how a download of `file` to `ip` goes.
  std::function<void(const http::FileSent&)> followDownload(
      std::string ip, std::shared_ptr<const OrderedMap<WebSendFile>::value_type> offered) const;

  ServerUtils& _serverUtils;
  boost::asio::any_io_executor _executor;
  WebShare _share;
  mutable std::uint64_t _downloads = 0;
};

// The state with the session under sessionId replaced by update(session), order kept.
// Throws std::out_of_range when there is no such session.
WebSendState updateSession(const WebSendState& state, std::string_view sessionId,
                           const std::function<WebSendSession(const WebSendSession&)>& update);

// A file name as it goes between the quotes of a content disposition: "/" becomes "-",
// then every UTF-8 byte except letters, digits and - _ . ! ~ * ' ( ) is percent-encoded.
std::string dispositionFileName(std::string_view fileName);

}  // namespace skiffline
