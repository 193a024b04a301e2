#include "web_send/web_share.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "util/answer_channel.hpp"
#include "util/exception_text.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;

// The verdict goes into the channel the browser's request waits on; a channel closed meanwhile
// (the session replaced or removed) takes nothing.
asio::awaitable<void> decideOn(Decisions& decisions, BrowserQuestion question,
                               std::shared_ptr<AnswerChannel<bool>> channel) {
  const auto verdict = co_await decisions.ask(std::move(question));
  channel->write(verdict == Verdict::accepted);
}

}  // namespace

WebShare::WebShare(asio::any_io_executor executor, Decisions* decisions)
    : _executor(std::move(executor)), _decisions(decisions) {}

WebShare::~WebShare() = default;

void WebShare::tell(const WebShareEvent& event) const {
  for (const auto& listener : _listeners) listener(event);
}

void WebShare::replace(std::optional<WebSendState> value) {
  if (_state == value) return;
  if (_state) declineWaiting(*_state);
  _state = std::move(value);
  if (!_state) _identities.clear();
  tell(SharingChanged{_state});
}

void WebShare::share(std::vector<SharedFile> files, bool autoAccept) {
  WebSendState offered{.autoAccept = autoAccept};
  std::unordered_map<std::string, http::FileIdentity> identities;
  for (auto& shared : files) {
    const auto id = shared.file.file.id;
    if (shared.identity) identities.emplace(id, *shared.identity);
    offered.files.insertOrAssign(id, std::move(shared.file));
  }
  // A new offer is a new sharing, even of the same files: nobody keeps an earlier acceptance.
  if (_state) replace(std::nullopt);
  _identities = std::move(identities);
  replace(std::move(offered));
}

std::optional<http::FileIdentity> WebShare::identityOf(const std::string& fileId) const {
  const auto found = _identities.find(fileId);
  if (found == _identities.end()) return std::nullopt;
  return found->second;
}

void WebShare::declineWaiting(const WebSendState& state) {
  for (const auto& [id, session] : state.sessions) {
    stopAsking(id);
    // The request that waits on it is answered as declined now, rather than waiting on a
    // channel nobody will write any more.
    if (session.responseHandler) session.responseHandler->write(false);
  }
}

void WebShare::openSession(WebSendSession session) {
  if (!_state) return;
  std::shared_ptr<AnswerChannel<bool>> replaced;
  if (const auto* old = _state->sessions.find(session.sessionId)) {
    replaced = old->responseHandler;
    stopAsking(session.sessionId);
  }
  const auto id = session.sessionId;
  _state->sessions.insertOrAssign(id, std::move(session));
  // The request that waited on the replaced session can no longer be decided: it is declined
  // now instead of hanging on to its connection for the rest of the run.
  if (replaced) replaced->write(false);
  const auto& opened = *_state->sessions.find(id);
  if (!opened.responseHandler) return;
  tell(BrowserWaiting{opened});
  askAbout(opened);
}

WebSendSession* WebShare::sessionOpenedWith(const std::string& sessionId,
                                             const AnswerChannel<bool>* waitedOn) {
  if (!_state) return nullptr;
  auto* session = _state->sessions.find(sessionId);
  if (session == nullptr || session->responseHandler.get() != waitedOn) return nullptr;
  return session;
}

bool WebShare::acceptSession(const std::string& sessionId, const AnswerChannel<bool>* waitedOn) {
  // A verdict about a request that a newer one from the same address replaced meanwhile must
  // not let the newer one in without its own decision.
  auto* session = sessionOpenedWith(sessionId, waitedOn);
  if (session == nullptr) return false;
  stopAsking(sessionId);
  session->responseHandler = nullptr;
  tell(BrowserAccepted{*session});
  return true;
}

void WebShare::removeSession(const std::string& sessionId, const AnswerChannel<bool>* waitedOn) {
  if (sessionOpenedWith(sessionId, waitedOn) == nullptr) return;
  _state->sessions.erase(sessionId);
  stopAsking(sessionId);
  tell(BrowserRemoved{sessionId});
}

void WebShare::askAbout(const WebSendSession& session) {
  if (_decisions == nullptr) return;
  const auto number = ++_lastAsking;
  auto& asking = _asking[number];
  asking.sessionId = session.sessionId;
  asking.withdraw = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(
      _executor,
      decideOn(*_decisions, BrowserQuestion{.ip = session.ip, .deviceInfo = session.deviceInfo},
               session.responseHandler),
      asio::bind_cancellation_slot(
          asking.withdraw->slot(),
          [this, number, guard = _lifetime.guard()](std::exception_ptr error) {
            if (error) log::server()->warn("Asking about a browser failed: {}", describeException(error));
            if (guard) _asking.erase(number);
          }));
}

void WebShare::stopAsking(const std::string& sessionId) {
  for (auto& [number, asking] : _asking) {
    if (asking.sessionId == sessionId) asking.withdraw->emit(asio::cancellation_type::terminal);
  }
}

}  // namespace skiffline
