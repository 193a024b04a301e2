#include "client/file_sender.hpp"

#include <algorithm>
#include <optional>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/send_failure_text.hpp"
#include "model/dto/file_dto.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Room in a prepare-upload's answer for each file offered: its id and token in JSON. Ours are
// UUIDs (about 80 bytes a file); a peer may choose longer ones, not without bound.
constexpr std::size_t kAnswerBytesPerFile = 512;
constexpr unsigned kOk = 200;
constexpr unsigned kForbidden = 403;
constexpr unsigned kNotFound = 404;
constexpr unsigned kConflict = 409;
constexpr unsigned kTooLarge = 413;
// A receiver that refuses a body answers at once and closes without reading the rest, so the
// rest's write can fail with the answer already on its way: it is looked for this long.
constexpr auto kAnswerAfterBrokenWrite = std::chrono::seconds(2);

}  // namespace

std::string waitingText(const std::string& peerAlias) {
  return "Waiting for " + peerAlias + " to accept";
}

std::optional<SendTarget> sendTargetOf(const Device& device) {
  constexpr std::int64_t kLastPort = 65535;
  if (device.port < 1 || device.port > kLastPort) return std::nullopt;
  return SendTarget{.address = device.ip,
                    .port = static_cast<std::uint16_t>(device.port),
                    .https = device.https,
                    .alias = device.alias};
}

FileSender::FileSender(std::string transferId, SendTarget target, DeviceDescription self,
                       std::vector<OfferedFile> files, std::shared_ptr<asio::ssl::context> tls,
                       SenderOptions options)
    : _target(std::move(target)),
      _self(std::move(self)),
      _files(std::move(files)),
      _tls(std::move(tls)),
      _options(options),
      _lanes(1) {
  _transfer.id = std::move(transferId);
  _transfer.direction = TransferDirection::outgoing;
  _transfer.peerAlias = _target.alias.empty() ? _target.address : _target.alias;
  _transfer.peerAddress = _target.address;
  if (_files.size() == 1 && _files.front().content) _transfer.text = _files.front().content;
  for (const auto& file : _files) {
    _transfer.files.put(
        FileDto{.id = file.dto.id, .fileName = file.dto.fileName, .size = file.dto.size});
    _transfer.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.dto.size, 0));
  }
}

std::string FileSender::refusalText(unsigned status, const std::string& body, std::size_t files) {
  if (status == kConflict) return "The device is busy with another transfer";
  if (status == kForbidden) return "The device declined";
  if (status == kTooLarge)
    return "The device refused the offer as too large (" + filesText(files) + ")";
  return messageOf(body).value_or("The device answered " + std::to_string(status));
}

asio::awaitable<void> FileSender::run() {
  tell(TransferChanged{_transfer});
  const auto accepted = co_await prepare();
  if (!_lanes.empty() && _lanes.front().connection)
    _receiverFingerprint = _lanes.front().connection->peerFingerprint();
  if (!accepted) co_return;
  for (const auto& file : _files) {
    if (!accepted->tokens.contains(file.dto.id)) setFile(file.dto.id, FileStatus::skipped);
  }
  co_await uploadAll(*accepted);
  if (_cancelled) {
    co_await tellCancel(*accepted);
    finish(TransferState::cancelled);
    co_return;
  }
  finish(endStateOfFiles());
}

void FileSender::cancel() {
  if (_cancelled || _transfer.state != TransferState::active) return;
  _cancelled = true;
  for (auto& lane : _lanes) {
    if (lane.connection) lane.connection->cut();
  }
}

// The prepare-upload request (a PrepareUploadRequestDto), written file by file: a JSON tree of
// every file offered would hold several times the bytes of its text at once.
std::string FileSender::offerText() const {
  std::string text =
      R"({"info":)" + boost::json::serialize(toJson(_self.toInfoRegisterDto())) + R"(,"files":{)";
  for (std::size_t i = 0; i < _files.size(); ++i) {
    if (i > 0) text += ',';
    text += boost::json::serialize(boost::json::string(_files[i].dto.id));
    text += ':';
    text += boost::json::serialize(FileDtoMapper::encode(_files[i].dto));
  }
  text += "}}";
  return text;
}

asio::awaitable<std::optional<FileSender::Accepted>> FileSender::prepare() {
  const auto body = offerText();
  const auto answerLimit = kMaxAnswerBytes + _files.size() * kAnswerBytesPerFile;
  Accepted accepted;
  PeerAnswer answer;
  try {
    answer = co_await postPrepare(body, answerLimit, accepted);
  } catch (...) {
    const auto reason =
        _cancelled ? std::string() : unreachableText(std::current_exception(), _files.size());
    finish(_cancelled ? TransferState::cancelled : TransferState::failed, reason);
    co_return std::nullopt;
  }
  if (answer.status != kOk) {
    finish(TransferState::failed, refusalText(answer.status, answer.body, _files.size()));
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  const auto json = boost::json::parse(answer.body, ec);
  const auto* object = !ec && json.is_object() ? &json.as_object() : nullptr;
  if (object != nullptr && accepted.version == ApiVersion::v2) {
    const auto* session = object->if_contains("sessionId");
    const auto* files = object->if_contains("files");
    object = files != nullptr && files->is_object() ? &files->as_object() : nullptr;
    if (session != nullptr && session->is_string())
      accepted.sessionId = std::string(session->as_string());
    if (!accepted.sessionId) object = nullptr;
  }
  if (object == nullptr) {
    finish(TransferState::failed, "The device gave an answer that is not understood");
    co_return std::nullopt;
  }
  for (const auto& [id, token] : *object) {
    if (token.is_string()) accepted.tokens.emplace(std::string(id), std::string(token.as_string()));
  }
  co_return accepted;
}

asio::awaitable<PeerAnswer> FileSender::postPrepare(const std::string& body,
                                                    std::size_t answerLimit, Accepted& accepted) {
  // Connected first: what is waited for after that is the receiver's answer, not the network.
  co_await connection(_lanes.front(), _options.prepareLimit);
  // Known from here on, so the waiting notice can come with what identifies the receiver.
  if (_lanes.front().connection)
    _receiverFingerprint = _lanes.front().connection->peerFingerprint();
  // Most receivers answer at once; only one that asks its user leaves time for the notice.
  asio::steady_timer notice(co_await asio::this_coro::executor, _options.waitingNoticeDelay);
  notice.async_wait([this](boost::system::error_code ec) {
    if (ec || _transfer.state != TransferState::active) return;
    _transfer.message = waitingText(_transfer.peerAlias);
    tell(TransferChanged{_transfer});
  });
  auto answer = co_await post(std::string(ApiRoute::prepareUpload.v2Path()), body,
                              _options.prepareLimit, answerLimit);
  if (answer.status == kNotFound) {
    // A peer that knows only the first version of the routes.
    accepted.version = ApiVersion::v1;
    answer = co_await post(std::string(ApiRoute::prepareUpload.v1Path()), body,
                           _options.prepareLimit, answerLimit);
  }
  notice.cancel();
  if (!_transfer.message.empty()) {
    _transfer.message.clear();
    tell(TransferChanged{_transfer});
  }
  co_return answer;
}

asio::awaitable<PeerConnection*> FileSender::connection(Lane& lane, SteadyClock::duration limit) {
  if (!lane.connection || !lane.connection->usable()) {
    lane.connection.reset();
    lane.keptOpen = false;
    const auto connectLimit = std::min(limit, _options.connectLimit);
    try {
      lane.connection = co_await PeerConnection::open(
          _target.address, _target.port, _target.https ? _tls->native_handle() : nullptr,
          connectLimit);
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::timed_out) throw;
      throw std::runtime_error(
          "no connection within " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(connectLimit).count()) +
          " s; is the address right, and is its port open?");
    }
  }
  co_return lane.connection.get();
}

asio::awaitable<PeerAnswer> FileSender::post(const std::string& requestTarget,
                                             const std::string& body, SteadyClock::duration limit,
                                             std::size_t maxAnswerBytes) {
  auto* peer = co_await connection(_lanes.front(), limit);
  // The receiver may know this device by its key: the offer says which key it is.
  const auto head = requestHead(requestTarget, peer->hostHeader(), "application/json", body.size(),
                                false, peer->keyProofLine());
  for (const auto& part : {asio::buffer(head), asio::buffer(body)}) {
    const auto ec = co_await peer->write(part, limit);
    if (!ec) continue;
    if (ec == asio::error::timed_out) throw boost::system::system_error(ec);
    try {
      co_return co_await peer->readAnswer(kAnswerAfterBrokenWrite, maxAnswerBytes);
    } catch (const boost::system::system_error&) {
    }
    throw BodyNotSent(ec);
  }
  co_return co_await peer->readAnswer(limit, maxAnswerBytes);
}

asio::awaitable<void> FileSender::tellCancel(const Accepted& accepted) {
  const auto path = ApiRoute::cancel.path(accepted.version);
  const auto requestTarget =
      accepted.sessionId ? targetWithQuery(path, {{"sessionId", *accepted.sessionId}})
                         : std::string(path);
  try {
    _lanes.front().connection.reset();
    co_await post(requestTarget, "", _options.cancelLimit);
  } catch (...) {
    // The peer closes an abandoned session by itself in time; nothing more to do.
  }
}

void FileSender::setFile(const std::string& fileId, FileStatus status, std::string error) {
  const auto position = *_transfer.files.positionOf(fileId);
  _transfer.files.setStatus(position, status);
  _transfer.files.setError(position,
                           error.empty() ? std::nullopt : std::optional<std::string_view>(error));
  tellFile(fileId, position);
}

void FileSender::setSent(const std::string& fileId, std::uint64_t bytes) {
  const auto position = *_transfer.files.positionOf(fileId);
  _transfer.doneBytes += bytes - _transfer.files.at(position).bytes();
  _transfer.files.setBytes(position, bytes);
  tellFile(fileId, position);
}

void FileSender::tellFile(const std::string& fileId, std::size_t position) const {
  const auto file = _transfer.files.at(position).transfer();
  tell(TransferFileChanged{fileId, file});
}

TransferState FileSender::endStateOfFiles() const {
  return endStateOf(_transfer.files);
}

void FileSender::finish(TransferState state, std::string message) {
  // Files that were never sent are skipped; one that was cut off by a cancel failed.
  std::vector<std::string> neverSent;
  for (const auto file : _transfer.files) {
    if (file.status() == FileStatus::queue) neverSent.emplace_back(file.id());
  }
  for (const auto& id : neverSent) setFile(id, FileStatus::skipped);
  _transfer.state = state;
  _transfer.message = std::move(message);
  for (auto& lane : _lanes) lane = Lane{};
  tell(TransferChanged{_transfer});
}

void FileSender::tell(const TransferEvent& event) const {
  if (_onEvent) _onEvent(event);
}

}  // namespace skiffline
