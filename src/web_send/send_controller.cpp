#include "web_send/send_controller.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>

#include "util/answer_channel.hpp"
#include "model/dto/api_route_builder.hpp"
#include "model/dto/info_dto.hpp"
#include "model/dto/receive_request_response_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "server/answer_while_present.hpp"
#include "server/http/http_error.hpp"
#include "web_send/share_page.hpp"

namespace skiffline {
namespace {

using http::HttpError;
using http::Status;

namespace asio = boost::asio;

constexpr std::string_view kNotInitialized = "Web send not initialized.";
constexpr std::string_view kInvalidSession = "Invalid sessionId.";
constexpr std::string_view kRejected = "File transfer rejected.";

// The members the browser page looks up; it has its own texts.
boost::json::object textKeys() {
  boost::json::object texts;
  for (const char* key : {"waiting", "rejected", "files", "fileName", "size"}) texts[key] = 0;
  return texts;
}

// The user's answer as the browser's session channel carries it. A channel closed without an
// answer fails the request, as a decision that can no longer come.
asio::awaitable<Verdict> verdictOf(std::shared_ptr<AnswerChannel<bool>> decision) {
  co_return co_await decision->wait() ? Verdict::accepted : Verdict::declined;
}

// ASCII letters, digits and a few marks, the set that JavaScript's encodeURIComponent leaves as it
// is. Compared by range, so the locale has no say.
bool isUnreserved(unsigned char c) {
  static constexpr std::string_view kMarks = "-_.!~*'()";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Percent-encodes the name byte by byte, so a quote or line break in it cannot end the quoted
// header value. A slash becomes a hyphen first: "a/b é.txt" in UTF-8 gives "a-b%20%C3%A9.txt".
std::string dispositionFileName(std::string_view fileName) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(fileName.size());
  for (char c : fileName) {
    // Must be unsigned: a signed byte above 0x7F would be negative and give a wrong index into
    // kHex.
    auto byte = static_cast<unsigned char>(c == '/' ? '-' : c);
    if (isUnreserved(byte)) {
      encoded.push_back(static_cast<char>(byte));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

// Works on a copy of the sessions and returns a new state; the one passed in stays unchanged. An
// unknown id throws std::out_of_range.
WebSendState updateSession(const WebSendState& state, std::string_view sessionId,
                           const std::function<WebSendSession(const WebSendSession&)>& update) {
  auto sessions = state.sessions;
  auto* session = sessions.find(sessionId);
  if (!session) throw std::out_of_range("No web-send session " + std::string(sessionId));
  *session = update(*session);
  return state.copyWith({.sessions = std::move(sessions)});
}

SendController::SendController(ServerUtils& serverUtils, asio::any_io_executor executor,
                               Decisions* decisions)
    : _serverUtils(serverUtils), _executor(std::move(executor)), _share(_executor, decisions) {
  _serverUtils.attach(_share);
}

// The handlers capture `this`, so the controller must outlive the router's use of them.
void SendController::installRoutes(http::Router& router, const std::string& alias,
                                   const std::string& fingerprint) {
  using http::ready;
  router.get("/", [this, alias](http::Request&) { return ready(_pageHandler(alias)); });
  router.get("/main.js", [this](http::Request&) { return ready(_scriptHandler()); });
  router.get("/i18n.json", [this](http::Request&) { return ready(_textsHandler()); });
  router.post(std::string(ApiRoute::prepareDownload.v2Path()),
              [this, alias, fingerprint](http::Request& request) {
                // The coroutine gets references to this lambda's captured strings, so the lambda
                // has to stay alive until the request is answered.
                return _prepareDownloadHandler(request, alias, fingerprint);
              });
  router.get(std::string(ApiRoute::download.v2Path()),
             [this](http::Request& request) { return ready(_downloadHandler(request)); });
}

http::Response SendController::_pageHandler(const std::string& alias) const {
  // Without a sharing, the page and the script answer with an asset, while the JSON routes throw
  // an HttpError.
  if (!_share.current()) return ServerUtils::responseAsset(Status::forbidden);
  return withPagePolicy(http::Response::text(200, sharePage(alias), kHtmlContentType));
}

http::Response SendController::_scriptHandler() const {
  if (!_share.current()) return ServerUtils::responseAsset(Status::forbidden);
  return withPagePolicy(http::Response::text(200, std::string(kShareScript), kScriptContentType));
}

http::Response SendController::_textsHandler() const {
  if (!_share.current()) throw HttpError(Status::forbidden, kNotInitialized);
  return ServerUtils::responseJson(Status::ok, textKeys());
}

asio::awaitable<http::Response> SendController::_prepareDownloadHandler(
    http::Request& request, const std::string& alias, const std::string& fingerprint) {
  // The files and autoAccept of the answer are those offered when the request came in.
  const auto offered = _share.current();
  if (!offered) throw HttpError(Status::forbidden, kNotInitialized);
  const auto ip = RequestExt::ip(request);

  if (const auto named = request.query("sessionId")) {
    const auto* session = offered->sessions.find(*named);
    if (session && !session->responseHandler && session->ip == ip)
      co_return downloadAnswer(*offered, session->sessionId, alias, fingerprint);
  }

  // One session per browser address; a new request replaces whatever that address had.
  const auto& sessionId = ip;
  std::shared_ptr<AnswerChannel<bool>> decision;
  if (!offered->autoAccept) decision = std::make_shared<AnswerChannel<bool>>(_executor);
  _share.openSession(WebSendSession{
      .sessionId = sessionId,
      .responseHandler = decision,
      .ip = ip,
      .deviceInfo = RequestExt::deviceInfo(request),
  });

  if (decision) {
    // A browser that gave up waiting (a closed tab, a client's time limit) is answered as
    // declined, and its question withdrawn with its session, so no card stays for it.
    const auto verdict = co_await awaitAnswerWhilePresent(verdictOf(decision), request);
    if (verdict != Verdict::accepted) {
      _share.removeSession(sessionId, decision.get());
      throw HttpError(Status::forbidden, kRejected);
    }
  }
  // Replaced by a newer request from the same address, or the sharing ended or began anew,
  // while it waited: this request's acceptance is for a session that is no more.
  if (!_share.acceptSession(sessionId, decision.get())) throw HttpError(Status::forbidden, kRejected);
  co_return downloadAnswer(*offered, sessionId, alias, fingerprint);
}

http::Response SendController::downloadAnswer(const WebSendState& offered,
                                              const std::string& sessionId,
                                              const std::string& alias,
                                              const std::string& fingerprint) const {
  // Files are on offer while this answer is made: it says so whatever the state is now.
  auto self = _serverUtils.describeServed(alias, fingerprint);
  self.download = true;
  ReceiveRequestResponseDto answer{.info = self.toInfoDto(), .sessionId = sessionId};
  // Just the file's description goes to the browser; its path or bytes stay here.
  for (const auto& [fileId, file] : offered.files) answer.files.insertOrAssign(fileId, file.file);
  return ServerUtils::responseJson(Status::ok, toJson(answer));
}

std::function<void(const http::FileSent&)> SendController::followDownload(
    std::string ip, std::shared_ptr<const OrderedMap<WebSendFile>::value_type> offered) const {
  return [this, download = ++_downloads, ip = std::move(ip), offered = std::move(offered)](
             const http::FileSent& sent) {
    _share.tellDownload(BrowserDownload{
        .download = download,
        .ip = ip,
        .file = std::shared_ptr<const FileDto>(offered, &offered->second.file),
        .sent = sent,
    });
  };
}

http::Response SendController::_downloadHandler(const http::Request& request) const {
  const auto sessionId = request.query("sessionId");
  if (!sessionId) throw HttpError(Status::bad_request, "Missing sessionId.");
  const auto& offered = _share.current();
  if (!offered) throw HttpError(Status::forbidden, kInvalidSession);
  const auto* session = offered->sessions.find(*sessionId);
  if (!session || session->responseHandler || session->ip != RequestExt::ip(request))
    throw HttpError(Status::forbidden, kInvalidSession);
  const auto fileId = request.query("fileId");
  if (!fileId) throw HttpError(Status::bad_request, "Missing fileId.");
  // Held by the download, which may outlast the sharing's state as it is now.
  const auto entry = offered->files.share(*fileId);
  if (!entry) throw HttpError(Status::forbidden, "Invalid fileId.");
  const auto* offer = &entry->second;

  http::Response response;
  if (offer->bytes) {
    response = http::Response::binary(
        Status::ok, std::string(offer->bytes->begin(), offer->bytes->end()), kDownloadContentType);
  } else if (offer->path) {
    std::optional<std::uint64_t> length;
    if (offer->file.size >= 0) length = static_cast<std::uint64_t>(offer->file.size);
    response = http::Response::file(
        Status::ok, http::FileBody{*offer->path, length, _share.identityOf(*fileId),
                                   followDownload(session->ip, entry)});
    response.headers.set(boost::beast::http::field::content_type, kDownloadContentType);
  } else {
    throw std::logic_error("Offered file " + *fileId + " has neither bytes nor a path");
  }
  response.headers.set(
      boost::beast::http::field::content_disposition,
      "attachment; filename=\"" + dispositionFileName(offer->file.fileName) + "\"");
  return response;
}

}  // namespace skiffline
