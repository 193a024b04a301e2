/*
 * Answers the info, register, offer, cancel and show requests of the transfer protocol and looks
 * after the one receive session that can be open at a time. An accepted offer goes through
 * openSession, which puts the session into the shared server state, makes a token for each file
 * and starts the idle timer. The state is changed by building a new one in setState, so a
 * reference obtained from getState should not be used after a change. _activity runs beside that
 * state and is matched to it by session id, since it outlives a closed session. No locks are
 * taken: a check and the change that depends on it must have no co_await between them.
 */
#include "skiffline_core/controller/receive_controller.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include "skiffline_core/controller/route_answers.hpp"
#include "skiffline_core/logging.hpp"
#include "skiffline_core/model/answer_channel.hpp"
#include "skiffline_core/model/dto/prepare_upload_response_dto.hpp"
#include "skiffline_core/model/dto/register_dto.hpp"
#include "skiffline_core/model/mapping.hpp"
#include "skiffline_core/multicast_provider.hpp"
#include "skiffline_core/util/directories.hpp"
#include "skiffline_core/util/secure_random.hpp"

namespace skiffline {
namespace {

using namespace route_answers;

namespace asio = boost::asio;

constexpr std::string_view kApiV1 = "/api/skiffline/v1/";
constexpr std::string_view kApiV2 = "/api/skiffline/v2/";

// Adds no separator, so the base must end in a slash, as both constants above do.
std::string route(std::string_view base, std::string_view name) {
  return std::string(base) + std::string(name);
}

// The four-iterator form of std::equal makes texts of different length unequal instead of reading
// past the shorter one. The casts matter because std::tolower is undefined for negative char
// values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The charset parameter of a content type, if any ("application/json; charset=latin1").
std::string_view charsetOf(std::string_view contentType) {
  // Strips blanks first and then one pair of quotes, so "latin1" in quotes gives latin1. The size
  // test keeps a lone quote from counting as both the opening and the closing one.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  // Each round cuts off everything up to the semicolon and looks at the text before the next one.
  // For "application/json; charset=latin1" pos is 16, the parameter is " charset=latin1", its
  // equals sign is at 8, and the result is "latin1". That result is a view into the header text,
  // which must outlive it.
  for (auto pos = contentType.find(';'); pos != std::string_view::npos;) {
    contentType.remove_prefix(pos + 1);
    pos = contentType.find(';');
    auto parameter = contentType.substr(0, pos);
    auto eq = parameter.find('=');
    if (eq != std::string_view::npos &&
        equalsIgnoringCase(trim(parameter.substr(0, eq)), "charset"))
      return trim(parameter.substr(eq + 1));
  }
  return {};
}

// A JSON body as UTF-8 text. Latin-1 bodies are converted; every other charset is taken as
// UTF-8, whose validity the JSON parser checks (invalid text is a malformed body).
std::string bodyText(std::string bytes, std::optional<std::string_view> contentType) {
  // A missing content type or charset leaves an empty view, which matches neither name below, so
  // the bytes go back unchanged.
  auto charset = contentType ? charsetOf(*contentType) : std::string_view();
  if (!equalsIgnoringCase(charset, "iso-8859-1") && !equalsIgnoringCase(charset, "latin1"))
    return bytes;
  // Reserves the least that can be needed; every byte from 0x80 up becomes two, so the text may
  // still grow.
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      // Latin-1 byte values equal their code points, so two UTF-8 bytes are enough: 0xE9 gives
      // 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace

// The size test has to come first: CRYPTO_memcmp reads given.size() bytes from both texts and
// would run past a shorter expected one.
bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // Only the length can leak, and every token we hand out has the same length.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The timer takes its executor from _settings because the parameter has been moved from by then.
// This relies on _settings being declared before _idleTimer in the class.
ReceiveController::ReceiveController(ServerUtils& serverUtils, ReceiveSettings settings)
    : _serverUtils(serverUtils), _settings(std::move(settings)), _idleTimer(_settings.executor) {}

// Destroying _lifetime expires the weak handles held by posted work and by the idle wait, which
// then return without touching this object.
ReceiveController::~ReceiveController() = default;

void ReceiveController::installRoutes(http::Router& router, std::string alias,
                                      std::string fingerprint) {
  // Handlers run only while the router (and with it these captures) exists.
  auto info = [this, alias, fingerprint](http::Request& request) {
    return ready(_infoHandler(request, alias, fingerprint));
  };
  // _registerHandler is a coroutine that takes alias and fingerprint by reference and suspends
  // while reading the body, so they must live in this stored handler and not in a local of
  // installRoutes.
  auto registration = [this, alias, fingerprint](http::Request& request) {
    return _registerHandler(request, alias, fingerprint);
  };
  auto prepare = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return _prepareUploadHandler(request, mode); };
  };
  auto upload = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return _uploadHandler(request, mode); };
  };
  auto cancel = [this](ApiVersion mode) {
    return [this, mode](http::Request& request) { return ready(_cancelHandler(request, mode)); };
  };
  auto show = [this](http::Request& request) { return ready(_showHandler(request)); };

  router.get(route(kApiV1, "info"), info);
  router.get(route(kApiV2, "info"), info);
  router.post(route(kApiV1, "register"), registration);
  router.post(route(kApiV2, "register"), registration);
  // The two versions name the offer and upload routes differently but share handlers. The mode is
  // passed on because the answers and the cancel checks depend on it; info, register and show need
  // none.
  router.post(route(kApiV1, "send-request"), prepare(ApiVersion::v1));
  router.post(route(kApiV2, "prepare-upload"), prepare(ApiVersion::v2));
  router.post(route(kApiV1, "send"), upload(ApiVersion::v1));
  router.post(route(kApiV2, "upload"), upload(ApiVersion::v2));
  router.post(route(kApiV1, "cancel"), cancel(ApiVersion::v1));
  router.post(route(kApiV2, "cancel"), cancel(ApiVersion::v2));
  router.post(route(kApiV1, "show"), show);
  router.post(route(kApiV2, "show"), show);
}

InfoDto ReceiveController::infoOf(const std::string& alias, const std::string& fingerprint) const {
  return InfoDto{
      .alias = alias,
      .version = std::string(kServedProtocolVersion),
      .deviceModel = std::string(kServedDeviceModel),
      .deviceType = DeviceType::desktop,
      .fingerprint = fingerprint,
      .download = _serverUtils.getState().webSendState.has_value(),
  };
}

http::Response ReceiveController::_infoHandler(const http::Request& request,
                                               const std::string& alias,
                                               const std::string& fingerprint) {
  // A request without a fingerprint compares unequal and gets the normal answer; only our own
  // fingerprint is turned away with 412.
  if (request.query("fingerprint") == fingerprint)
    return message(kPreconditionFailed, "Self-discovered");
  return ServerUtils::responseJson(kOk, toJson(infoOf(alias, fingerprint)));
}

asio::awaitable<http::Response> ReceiveController::_registerHandler(
    http::Request& request, const std::string& alias, const std::string& fingerprint) {
  auto text = bodyText(co_await request.readAll(), request.header("content-type"));
  RegisterDto dto;
  try {
    dto = decodeJsonText<RegisterDto>(text);
  } catch (const MappingError& error) {
    log::receive()->debug("Register body refused: {}", error.what());
    co_return message(kBadRequest, "Request body malformed");
  }
  // Must come before the add below, or this device would be listed as its own peer.
  if (dto.fingerprint == fingerprint) co_return message(kPreconditionFailed, "Self-discovered");

  auto ip = RequestExt::ip(request);
  streamController().add(toDevice(dto, ip));
  log::receive()->info("[DISCOVER/TCP] Received \"/register\" HTTP request: {} ({})",
                       logSafe(dto.alias), ip);
  co_return ServerUtils::responseJson(kOk, toJson(infoOf(alias, fingerprint)));
}

asio::awaitable<http::Response> ReceiveController::_prepareUploadHandler(http::Request& request,
                                                                         ApiVersion mode) {
  // Refuses early so that a body is not read in vain. It does not replace the second check below,
  // because reading the body suspends.
  if (_serverUtils.getState().session) co_return message(kConflict, "Blocked by another session");

  auto text = bodyText(co_await request.readAll(), request.header("content-type"));
  PrepareUploadRequestDto dto;
  try {
    dto = decodeJsonText<PrepareUploadRequestDto>(text);
  } catch (const MappingError& error) {
    log::receive()->debug("Prepare body refused: {}", error.what());
    co_return message(kBadRequest, "Request body malformed");
  }
  if (dto.files.empty()) co_return message(kBadRequest, "Request must contain at least one file");
  // The limit itself is allowed: 100,000 files pass and 100,001 are answered with 413.
  if (dto.files.size() > kMaxFilesPerSession) co_return message(kPayloadTooLarge, "Too many files");
  // Another peer may have opened a session while we read; from here on nothing waits, so
  // this test and the opening below are one step.
  if (_serverUtils.getState().session) co_return message(kConflict, "Blocked by another session");

  auto tokens = openSession(std::move(dto), RequestExt::ip(request));
  boost::json::object files;
  for (const auto& [fileId, token] : tokens) files[fileId] = token;
  // Version 1 gets the bare map of file id to token. Version 2 gets the same map under "files",
  // next to the session id that its later cancel must repeat.
  if (mode == ApiVersion::v1) co_return ServerUtils::responseJson(kOk, std::move(files));
  const auto& sessionId = _serverUtils.getState().session->sessionId;
  boost::json::object answer;
  answer["sessionId"] = sessionId;
  answer["files"] = std::move(files);
  co_return ServerUtils::responseJson(kOk, std::move(answer));
}

// Expects that a server state exists and that no session is open, which the caller has just
// checked. The session is stored as waiting and then replaced by one that is sending, without
// suspending in between.
OrderedMap<std::string> ReceiveController::openSession(PrepareUploadRequestDto request,
                                                       const std::string& remoteIp) {
  auto sessionId = newUuidV4();
  auto destination = defaultDestinationDirectory();
  log::receive()->info("Session Id: {}", sessionId);
  log::receive()->info("Destination Directory: {}", destination);

  // Keyed by the file's own id: a repeated id keeps the later file at the first one's place.
  OrderedMap<ReceivingFile> files;
  files.reserve(request.files.size());
  for (auto& [key, file] : request.files) {
    // The id is copied out first because the file, id included, is moved into the map in the next
    // statement.
    auto id = file.id;
    files.insertOrAssign(std::move(id), ReceivingFile{.file = std::move(file)});
  }
  auto sender = toDevice(request.info, remoteIp);
  auto channel = std::make_shared<ReceiveSessionState::ResponseChannel>(_settings.executor);
  ReceiveSessionState session{
      .sessionId = sessionId,
      .status = SessionStatus::waiting,
      .sender = std::move(sender),
      .senderAlias = request.info.alias,
      .files = std::move(files),
      .destinationDirectory = std::move(destination),
      .cacheDirectory = defaultCacheDirectory(),
      .saveToGallery = false,
      .responseHandler = std::move(channel),
  };
  // The updater moves the session out, so it can only give a full session the first time it runs.
  _serverUtils.setState([&](const std::optional<ServerState>& state) {
    return state->copyWith({.session = std::move(session)});
  });

  // Every offered file is accepted; nobody is asked.
  OrderedMap<std::string> tokens;
  _serverUtils.setState([&](const std::optional<ServerState>& state) {
    const auto& waiting = *state->session;
    OrderedMap<ReceivingFile> accepted;
    accepted.reserve(waiting.files.size());
    for (const auto& [id, file] : waiting.files) {
      auto token = newUuidV4();
      // The token is copied for the answer here before being moved into the file below; swapping
      // the two would send the peer an empty token.
      tokens.insertOrAssign(id, token);
      accepted.insertOrAssign(id, file.copyWith({.status = FileStatus::queue,
                                                 .token = std::move(token),
                                                 .desiredName = file.file.fileName,
                                                 .savedToGallery = false}));
    }
    return state->copyWith({.session = waiting.copyWith(
                                {.status = SessionStatus::sending, .files = std::move(accepted)})});
  });

  // Replaces the whole record, so the upload count, the begun flag and the name counters start
  // afresh. It must be set before the next line reads it.
  _activity = Activity{.sessionId = sessionId, .lastActivity = _settings.clock->steadyNow()};
  armIdleCheck(idleTimeoutOf(*_activity));
  return tokens;
}

http::Response ReceiveController::_cancelHandler(const http::Request& request, ApiVersion mode) {
  const auto refused = [] { return message(kForbidden, "No permission"); };
  const auto& state = _serverUtils.getState();
  if (!state.session) return refused();
  const auto& session = *state.session;
  // The version 1 route serves only senders that registered the fallback version in their offer;
  // others must cancel through version 2.
  if (mode == ApiVersion::v1 && session.sender.version != kFallbackProtocolVersion)
    return refused();
  if (RequestExt::ip(request) != session.sender.ip) return refused();
  // The id is not asked for while waiting, since a sender learns it only from the answer to its
  // offer. Version 1 answers carry no id, so there the address alone has to match.
  if (mode == ApiVersion::v2 && session.status != SessionStatus::waiting &&
      request.query("sessionId") != session.sessionId)
    return refused();
  // A session that has already ended is refused too, so a repeated cancel cannot overwrite its
  // status and end time.
  if (session.status != SessionStatus::waiting && session.status != SessionStatus::sending)
    return refused();

  // Copied before the cancel, which replaces the state that session refers to.
  auto sessionId = session.sessionId;
  _cancelBySender();
  // A cancelled session would otherwise block every later transfer for the rest of the run.
  scheduleClose(std::move(sessionId));
  return ServerUtils::responseJson(kOk);
}

void ReceiveController::_cancelBySender() {
  if (!_serverUtils.getState().session) return;
  // Wall-clock time for the record; the idle check uses the steady clock, which clock adjustments
  // do not move.
  auto now = _settings.clock->epochMillis();
  _serverUtils.setState([&](const std::optional<ServerState>& state) {
    return state->copyWith({.session = state->session->copyWith(
                                {.status = SessionStatus::canceledBySender, .endTime = now})});
  });
}

http::Response ReceiveController::_showHandler(const http::Request& request) {
  auto token = request.query("token");
  // A missing token is ruled out before it is dereferenced, and gets the same answer as a wrong
  // one.
  if (!token || !constantTimeEquals(*token, _settings.showToken))
    return message(kForbidden, "Invalid token");
  return ServerUtils::responseJson(kOk);
}

// Does nothing without a state or a session, so it may be called twice. The explicit nullptr
// clears the field, whereas a field left out of copyWith keeps its value.
void ReceiveController::closeSession() {
  auto state = _serverUtils.getStateOrNull();
  if (!state || !state->session) return;
  _serverUtils.setState([](const std::optional<ServerState>& current) {
    return current->copyWith({.session = nullptr});
  });
}

void ReceiveController::scheduleClose(std::string sessionId) {
  asio::post(_settings.executor,
             [this, alive = std::weak_ptr<int>(_lifetime), sessionId = std::move(sessionId)] {
               // Has to be the first test, because everything after it uses this.
               if (alive.expired()) return;
               // Only the session it was scheduled for: a newer one is not ours to close.
               const auto state = _serverUtils.getStateOrNull();
               if (state && state->session && state->session->sessionId == sessionId)
                 closeSession();
             });
}

// A positive change counts uploads in and sets uploadBegun for good; a negative one counts them
// out. Reports for another session are dropped, so a late upload of a closed one cannot upset the
// count of its successor.
void ReceiveController::noteUploadActivity(const std::string& sessionId,
                                           int uploadsUnderWayChange) {
  if (!_activity || _activity->sessionId != sessionId) return;
  _activity->uploadsUnderWay += uploadsUnderWayChange;
  if (uploadsUnderWayChange > 0) _activity->uploadBegun = true;
  _activity->lastActivity = _settings.clock->steadyNow();
}

// The first-upload limit can only shorten the wait. With 300 s idle and 60 s for the first upload,
// the limit is 60 s until an upload begins and 300 s after; a first limit of 600 s would still
// give 300 s.
std::chrono::steady_clock::duration ReceiveController::idleTimeoutOf(
    const Activity& activity) const {
  if (activity.uploadBegun) return _settings.sessionIdleTimeout;
  return std::min(_settings.sessionIdleTimeout, _settings.firstUploadTimeout);
}

// Points into _activity, which openSession overwrites, so fetch it anew after any suspension or it
// may count names for a newer session.
NameCounters* ReceiveController::nameCountersOf(const std::string& sessionId) {
  return _activity && _activity->sessionId == sessionId ? &_activity->names : nullptr;
}

void ReceiveController::armIdleCheck(std::chrono::steady_clock::duration delay) {
  // Re-arming cancels the wait before, whose handler then sees operation_aborted.
  _idleTimer.expires_after(delay);
  _idleTimer.async_wait(
      [this, alive = std::weak_ptr<int>(_lifetime)](boost::system::error_code ec) {
        if (ec || alive.expired()) return;
        checkIdleSession();
      });
}

// A session that is still sending, has no upload under way, and saw no upload begin or end
// for the idle time has lost its sender; so has one whose first upload has not begun in its
// own, shorter time. Any other session either ends by itself (finished, cancelled) or is
// busy, so it is looked at again later.
void ReceiveController::checkIdleSession() {
  const auto& state = _serverUtils.getState();
  // Returning without re-arming ends the chain of checks; the next openSession starts a new one.
  if (!state.session || !_activity || state.session->sessionId != _activity->sessionId) return;
  if (state.session->status != SessionStatus::sending) return;
  // Worked out anew on each check, because an upload may have begun since the timer was set with
  // the shorter limit.
  const auto idleTimeout = idleTimeoutOf(*_activity);
  // A long upload makes no report between its begin and its end, so the time since lastActivity
  // says nothing here and a full period is waited again.
  if (_activity->uploadsUnderWay > 0) {
    armIdleCheck(idleTimeout);
    return;
  }
  const auto idleFor = _settings.clock->steadyNow() - _activity->lastActivity;
  if (idleFor < idleTimeout) {
    // Waits only for what is left: with a limit of 300 s and the last activity 100 s ago, the next
    // check comes in 200 s.
    armIdleCheck(idleTimeout - idleFor);
    return;
  }
  log::receive()->info(
      "Closing session {}: its sender {} {} s.", _activity->sessionId,
      _activity->uploadBegun ? "has uploaded nothing for" : "has begun no upload in",
      std::chrono::duration_cast<std::chrono::seconds>(idleFor).count());
  closeSession();
}

}  // namespace skiffline
