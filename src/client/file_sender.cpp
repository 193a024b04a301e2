#include "client/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/url.hpp>

#include "model/dto/prepare_upload_request_dto.hpp"
#include "model/mapping/mapping.hpp"
#include "util/exception_text.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Room in a prepare-upload's answer for each file offered: its id and token in JSON. Ours are
// UUIDs (about 80 bytes a file); a peer may choose longer ones, not without bound.
constexpr std::size_t kAnswerBytesPerFile = 512;
constexpr unsigned kOk = 200;
constexpr unsigned kForbidden = 403;
constexpr unsigned kNotFound = 404;
constexpr unsigned kConflict = 409;

// A path with its query, every value percent-encoded: tokens and ids come from the peer.
std::string target(std::string_view path,
                   std::initializer_list<std::pair<std::string, std::string>> query) {
  boost::urls::url url;
  url.set_path(path);
  for (const auto& [key, value] : query) url.params().append({key, value});
  return std::string(url.encoded_target());
}

// The "message" of a peer's JSON answer, when it has one.
std::optional<std::string> messageOf(const std::string& body) {
  boost::system::error_code ec;
  const auto json = boost::json::parse(body, ec);
  if (ec || !json.is_object()) return std::nullopt;
  const auto* message = json.as_object().if_contains("message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

std::string failedAnswerText(const PeerAnswer& answer) {
  return messageOf(answer.body).value_or("The device answered " + std::to_string(answer.status));
}

std::string unreachableText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::timed_out) return "The device did not answer";
    return "Could not reach the device: " + e.code().message();
  } catch (...) {
    return "Could not reach the device: " + describeException(error);
  }
}

std::string unopenedText(int error) {
  if (error == ENOENT) return "The file is no longer there";
  // O_NOFOLLOW's answer: a link stands where the file was.
  if (error == ELOOP) return "The file changed since it was offered";
  return std::string("Cannot read the file: ") + std::strerror(error);
}

}  // namespace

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
      _options(options) {
  _transfer.id = std::move(transferId);
  _transfer.direction = TransferDirection::outgoing;
  _transfer.peerAlias = _target.alias.empty() ? _target.address : _target.alias;
  _transfer.peerAddress = _target.address;
  for (const auto& file : _files) {
    _transfer.files.insertOrAssign(file.dto.id,
                                   TransferFile{.name = file.dto.fileName, .size = file.dto.size});
    _transfer.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.dto.size, 0));
  }
}

std::string FileSender::refusalText(unsigned status, const std::string& body) {
  if (status == kConflict) return "The device is busy with another transfer";
  if (status == kForbidden) return "The device declined";
  return messageOf(body).value_or("The device answered " + std::to_string(status));
}

asio::awaitable<void> FileSender::run() {
  tell(TransferChanged{_transfer});
  const auto accepted = co_await prepare();
  if (!accepted) co_return;
  for (const auto& file : _files) {
    if (!accepted->tokens.contains(file.dto.id)) setFile(file.dto.id, FileStatus::skipped);
  }
  for (const auto& file : _files) {
    if (_cancelled) break;
    if (accepted->tokens.contains(file.dto.id)) co_await upload(file, *accepted);
  }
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
  if (_connection) _connection->cut();
}

asio::awaitable<std::optional<FileSender::Accepted>> FileSender::prepare() {
  OrderedMap<FileDto> offered;
  for (const auto& file : _files) offered.insertOrAssign(file.dto.id, file.dto);
  const auto body = boost::json::serialize(
      toJson(PrepareUploadRequestDto{.info = _self.toInfoRegisterDto(), .files = offered}));
  const auto answerLimit = kMaxAnswerBytes + _files.size() * kAnswerBytesPerFile;
  Accepted accepted;
  PeerAnswer answer;
  try {
    answer = co_await post(std::string(ApiRoute::prepareUpload.v2Path()), body,
                           _options.prepareLimit, answerLimit);
    if (answer.status == kNotFound) {
      // A peer that knows only the first version of the routes.
      accepted.version = ApiVersion::v1;
      answer = co_await post(std::string(ApiRoute::prepareUpload.v1Path()), body,
                             _options.prepareLimit, answerLimit);
    }
  } catch (...) {
    const auto reason = _cancelled ? std::string() : unreachableText(std::current_exception());
    finish(_cancelled ? TransferState::cancelled : TransferState::failed, reason);
    co_return std::nullopt;
  }
  if (answer.status != kOk) {
    finish(TransferState::failed, refusalText(answer.status, answer.body));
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

asio::awaitable<PeerConnection*> FileSender::connection(SteadyClock::duration limit) {
  if (!_connection || !_connection->usable()) {
    _connection.reset();
    const auto connectLimit = std::min(limit, _options.connectLimit);
    try {
      _connection = co_await PeerConnection::open(_target.address, _target.port,
                                                  _target.https ? _tls->native_handle() : nullptr,
                                                  connectLimit);
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::timed_out) throw;
      throw std::runtime_error(
          "no connection within " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(connectLimit).count()) +
          " s; is the address right, and is its port open?");
    }
  }
  co_return _connection.get();
}

asio::awaitable<PeerAnswer> FileSender::post(const std::string& requestTarget,
                                             const std::string& body, SteadyClock::duration limit,
                                             std::size_t maxAnswerBytes) {
  auto* peer = co_await connection(limit);
  const auto request =
      requestHead(requestTarget, peer->hostHeader(), "application/json", body.size()) + body;
  if (const auto ec = co_await peer->write(asio::buffer(request), limit))
    throw boost::system::system_error(ec);
  co_return co_await peer->readAnswer(limit, maxAnswerBytes);
}

asio::awaitable<void> FileSender::upload(const OfferedFile& file, const Accepted& accepted) {
  const auto& id = file.dto.id;
  setFile(id, FileStatus::sending);
  const auto path = ApiRoute::upload.path(accepted.version);
  const auto requestTarget =
      accepted.sessionId ? target(path, {{"sessionId", *accepted.sessionId},
                                         {"fileId", id},
                                         {"token", accepted.tokens.at(id)}})
                         : target(path, {{"fileId", id}, {"token", accepted.tokens.at(id)}});
  try {
    auto* peer = co_await connection(_options.stallLimit);
    const auto head = requestHead(requestTarget, peer->hostHeader(), "application/octet-stream",
                                  static_cast<std::uint64_t>(file.dto.size));
    if (const auto ec = co_await peer->write(asio::buffer(head), _options.stallLimit))
      throw boost::system::system_error(ec);
    // What was a file when it was offered may since have become a link (leading anywhere) or
    // a FIFO (whose open and reads would wait for a writer, holding up the core loop with
    // every transfer on it): neither is followed nor waited for, and only a file of the size
    // offered is sent.
    UniqueFd fd(::open(file.localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const int openError = errno;
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != file.dto.size) {
      // The receiver expects this file: cutting its upload off tells it that it failed, where
      // sending nothing would leave its session waiting.
      peer->cut();
      setFile(id, FileStatus::failed,
              fd ? "The file changed since it was offered" : unopenedText(openError));
      co_return;
    }
    co_await sendBody(file, fd.get());
    if (_cancelled) co_return;
    const auto answer = co_await peer->readAnswer(_options.stallLimit);
    if (answer.status == kOk) {
      setFile(id, FileStatus::finished);
    } else {
      setFile(id, FileStatus::failed, failedAnswerText(answer));
    }
  } catch (...) {
    if (_connection) _connection->cut();
    setFile(id, FileStatus::failed,
            _cancelled ? "Cancelled"
                       : "The upload broke off: " + describeException(std::current_exception()));
  }
}

asio::awaitable<void> FileSender::sendBody(const OfferedFile& file, int fd) {
  const auto& id = file.dto.id;
  const auto buffer = std::make_unique_for_overwrite<char[]>(_options.bufferBytes);
  std::uint64_t sent = 0;
  const auto size = static_cast<std::uint64_t>(file.dto.size);
  auto lastReport = SteadyClock::now() - kProgressInterval;
  while (sent < size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(_options.bufferBytes, size - sent));
    const ssize_t n = ::read(fd, buffer.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file got shorter while it was sent: the receiver must not keep what came.
      _connection->cut();
      throw std::runtime_error(n < 0 ? std::strerror(errno)
                                     : "the file got shorter while it was sent");
    }
    if (const auto ec = co_await _connection->write(
            asio::buffer(buffer.get(), static_cast<std::size_t>(n)), _options.stallLimit))
      throw boost::system::system_error(ec);
    sent += static_cast<std::uint64_t>(n);
    if (const auto now = SteadyClock::now();
        now - lastReport >= kProgressInterval || sent == size) {
      lastReport = now;
      auto* entry = _transfer.files.find(id);
      _transfer.doneBytes += sent - entry->bytes;
      entry->bytes = sent;
      tell(TransferFileChanged{id, *entry});
    }
  }
}

asio::awaitable<void> FileSender::tellCancel(const Accepted& accepted) {
  const auto path = ApiRoute::cancel.path(accepted.version);
  const auto requestTarget =
      accepted.sessionId ? target(path, {{"sessionId", *accepted.sessionId}}) : std::string(path);
  try {
    _connection.reset();
    co_await post(requestTarget, "", _options.cancelLimit);
  } catch (...) {
    // The peer closes an abandoned session by itself in time; nothing more to do.
  }
}

void FileSender::setFile(const std::string& fileId, FileStatus status, std::string error) {
  auto* file = _transfer.files.find(fileId);
  file->status = status;
  file->error = std::move(error);
  tell(TransferFileChanged{fileId, *file});
}

TransferState FileSender::endStateOfFiles() const {
  for (const auto& [id, file] : _transfer.files) {
    if (file.status != FileStatus::finished) return TransferState::doneWithErrors;
  }
  return TransferState::done;
}

void FileSender::finish(TransferState state, std::string message) {
  // Files that were never sent are skipped; one that was cut off by a cancel failed.
  std::vector<std::string> neverSent;
  for (const auto& [id, file] : _transfer.files) {
    if (file.status == FileStatus::queue) neverSent.push_back(id);
  }
  for (const auto& id : neverSent) setFile(id, FileStatus::skipped);
  _transfer.state = state;
  _transfer.message = std::move(message);
  _connection.reset();
  tell(TransferChanged{_transfer});
}

void FileSender::tell(const TransferEvent& event) const {
  if (_onEvent) _onEvent(event);
}

}  // namespace skiffline
