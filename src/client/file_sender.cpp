#include "client/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/url.hpp>

#include "model/dto/file_dto.hpp"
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
constexpr unsigned kTooLarge = 413;
// A receiver that refuses a body answers at once and closes without reading the rest, so the
// rest's write can fail with the answer already on its way: it is looked for this long.
constexpr auto kAnswerAfterBrokenWrite = std::chrono::seconds(2);

// The body of a request could not be written whole and no answer came: the peer closed on it.
class BodyNotSent : public boost::system::system_error {
 public:
  using boost::system::system_error::system_error;
};

std::string filesText(std::size_t files) {
  return std::to_string(files) + (files == 1 ? " file" : " files");
}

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

// Why an offer of `files` files got no answer.
std::string unreachableText(const std::exception_ptr& error, std::size_t files) {
  try {
    std::rethrow_exception(error);
  } catch (const BodyNotSent&) {
    return "The device closed the connection while the offer (" + filesText(files) +
           ") was sent: it may be too large for the device";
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

// What was a file when it was offered may since have become a link (leading anywhere) or a FIFO
// (whose open and reads would wait for a writer, holding up the core loop with every transfer on
// it): neither is followed nor waited for, and only a file of the size offered is sent. None,
// with `error` saying why, for anything else.
UniqueFd openOffered(const OfferedFile& file, std::string& error) {
  UniqueFd fd(::open(file.localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    error = unopenedText(errno);
    return fd;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size != file.dto.size) {
    error = "The file changed since it was offered";
    return UniqueFd();
  }
  return fd;
}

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

asio::awaitable<void> FileSender::uploadAll(const Accepted& accepted) {
  std::vector<const OfferedFile*> files;
  for (const auto& file : _files) {
    if (accepted.tokens.contains(file.dto.id)) files.push_back(&file);
  }
  // No more lanes than files: each opens a connection (a TLS handshake) of its own.
  _lanes.resize(
      std::clamp<std::size_t>(_options.uploadsAtOnce, 1, std::max<std::size_t>(files.size(), 1)));
  UploadQueue queue(std::move(files), _options.bytesAtOnce);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer roomMade(executor, SteadyClock::time_point::max());
  _roomMade = &roomMade;
  std::size_t running = _lanes.size();
  _lanesAtWork = running;
  std::exception_ptr laneError;
  asio::steady_timer allEnded(executor, SteadyClock::time_point::max());
  for (auto& lane : _lanes) {
    asio::co_spawn(executor, uploadInLane(lane, queue, accepted), [&](std::exception_ptr error) {
      if (error && !laneError) laneError = error;
      if (--running == 0) allEnded.cancel();
    });
  }
  while (running > 0) co_await allEnded.async_wait(asio::as_tuple(asio::use_awaitable));
  _roomMade = nullptr;
  if (laneError) std::rethrow_exception(laneError);
}

asio::awaitable<void> FileSender::uploadInLane(Lane& lane, UploadQueue& queue,
                                               const Accepted& accepted) {
  if (&lane != &_lanes.front()) {
    // The receiver holds only so many connections from one address (a cap this device's other
    // sends and its browsers share) and closes those beyond at once: a lane that gets none
    // leaves its files to the others, the first of which already has its connection.
    try {
      co_await connection(lane, _options.stallLimit);
    } catch (...) {
      lane.connection.reset();
      --_lanesAtWork;
      co_return;
    }
  }
  const auto perConnection = std::max<std::size_t>(_options.uploadsPerConnection, 1);
  while (!_cancelled) {
    // A lane sends ahead only when every lane has an upload under way (the receiver may take
    // the uploads on different connections at once, and those on one only one after another),
    // and only on a connection the receiver has kept open after an upload: one that closes
    // after each answer, at once, would have the requests sent ahead cut off unread.
    const bool ahead = !lane.unanswered.empty();
    if (lane.unanswered.size() >= perConnection) lane.draining = true;
    if (lane.unanswered.size() <= perConnection / 2) lane.draining = false;
    if ((ahead && (!lane.keptOpen || queue.underWay() < _lanesAtWork)) || lane.draining) {
      co_await answerOldest(lane, queue);
      continue;
    }
    const OfferedFile* file = nullptr;
    if (!lane.unread.empty()) {
      file = lane.unread.front();
      lane.unread.pop_front();
    } else {
      file = queue.take();
    }
    if (file == nullptr) {
      if (!lane.unanswered.empty()) {
        co_await answerOldest(lane, queue);
      } else if (queue.allTaken()) {
        break;
      } else {
        // The next file waits for an upload under way to end (its timer never expires: the
        // end of an upload cancels the wait).
        co_await _roomMade->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    co_await upload(lane, queue, *file, accepted);
  }
  // Cut off by a cancel: what was sent ahead is in doubt, what was to go again never went.
  if (!lane.unanswered.empty()) abandon(lane, queue, "Cancelled");
  for (const auto* file : lane.unread) {
    setFile(file->dto.id, FileStatus::failed, "Cancelled");
    ended(queue, *file);
  }
  lane.unread.clear();
}

asio::awaitable<void> FileSender::upload(Lane& lane, UploadQueue& queue, const OfferedFile& file,
                                         const Accepted& accepted) {
  const auto& id = file.dto.id;
  setFile(id, FileStatus::sending);
  const auto path = ApiRoute::upload.path(accepted.version);
  const auto requestTarget =
      accepted.sessionId ? target(path, {{"sessionId", *accepted.sessionId},
                                         {"fileId", id},
                                         {"token", accepted.tokens.at(id)}})
                         : target(path, {{"fileId", id}, {"token", accepted.tokens.at(id)}});
  const auto size = static_cast<std::uint64_t>(file.dto.size);
  try {
    auto* peer = co_await connection(lane, _options.stallLimit);
    // A cancel that came while the connection was opening had nothing to cut.
    if (_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    const auto head =
        requestHead(requestTarget, peer->hostHeader(), "application/octet-stream", size);
    // A small file's request, read whole, goes after those before it without waiting for
    // their answers, together with those pending; a bigger file goes alone on its connection.
    const bool small = head.size() + size <= _options.bufferBytes;
    if (!small) {
      co_await answerAll(lane, queue);
    } else if (lane.pending + head.size() + size > _options.bufferBytes) {
      // The requests pending go first; should their connection break, this file, not sent yet,
      // goes on the next one.
      co_await writePending(lane, queue);
      peer = co_await connection(lane, _options.stallLimit);
    }
    std::string error;
    UniqueFd fd;
    if (!file.content) fd = openOffered(file, error);
    if (small && error.empty()) readRequest(lane, file, fd.get(), head, error);
    if (!error.empty()) {
      // The receiver expects this file: an upload begun and cut off tells it that it failed,
      // where sending nothing would leave its session waiting. The answers to those ahead
      // come first, since the cut ends them too.
      co_await answerAll(lane, queue);
      peer = co_await connection(lane, _options.stallLimit);
      co_await peer->write(asio::buffer(head), _options.stallLimit);
      peer->cut();
      setFile(id, FileStatus::failed, error);
      ended(queue, file);
      co_return;
    }
    if (small) {
      lane.pending += head.size() + size;
      setSent(id, size);
      lane.unanswered.push_back(&file);
      co_return;
    }
    // The answers read above may have ended the connection.
    peer = co_await connection(lane, _options.stallLimit);
    if (file.content) {
      const auto whole = head + *file.content;
      if (const auto ec = co_await peer->write(asio::buffer(whole), _options.stallLimit))
        throw boost::system::system_error(ec);
    } else {
      co_await sendBody(lane, file, fd.get(), head);
    }
    if (_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    lane.unanswered.push_back(&file);
    co_await answerOldest(lane, queue);
  } catch (...) {
    const auto why = _cancelled ? std::string("Cancelled")
                                : "The upload broke off: " +
                                      describeException(std::current_exception());
    abandon(lane, queue, why);
    setFile(id, FileStatus::failed, why);
    ended(queue, file);
  }
}

void FileSender::readRequest(Lane& lane, const OfferedFile& file, int fd, const std::string& head,
                             std::string& error) {
  if (!lane.buffer) lane.buffer = std::make_unique_for_overwrite<char[]>(_options.bufferBytes);
  char* request = lane.buffer.get() + lane.pending;
  char* body = request + head.size();
  std::memcpy(request, head.data(), head.size());
  const auto size = static_cast<std::size_t>(file.dto.size);
  if (file.content) {
    std::memcpy(body, file.content->data(), size);
    return;
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, body + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::string("Cannot read the file: ") + std::strerror(errno)
                    : "The file changed since it was offered";
      return;
    }
    got += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> FileSender::flush(Lane& lane) {
  if (lane.pending == 0) co_return;
  const auto bytes = std::exchange(lane.pending, 0);
  if (const auto ec = co_await lane.connection->write(asio::buffer(lane.buffer.get(), bytes),
                                                      _options.stallLimit))
    throw boost::system::system_error(ec);
}

asio::awaitable<void> FileSender::writePending(Lane& lane, UploadQueue& queue) {
  try {
    co_await flush(lane);
  } catch (...) {
    abandon(lane, queue, "The upload broke off: " + describeException(std::current_exception()));
  }
}

asio::awaitable<void> FileSender::answerOldest(Lane& lane, UploadQueue& queue) {
  const auto* file = lane.unanswered.front();
  try {
    co_await flush(lane);
    const auto answer = co_await lane.connection->readAnswer(_options.stallLimit);
    lane.unanswered.pop_front();
    lane.keptOpen = answer.keepAlive;
    if (answer.status == kOk) {
      setFile(file->dto.id, FileStatus::finished);
    } else {
      setFile(file->dto.id, FileStatus::failed, failedAnswerText(answer));
    }
    ended(queue, *file);
    if (!answer.keepAlive) {
      // The receiver closes the connection after this answer and reads no request behind it.
      lane.unread.insert(lane.unread.begin(), lane.unanswered.begin(), lane.unanswered.end());
      lane.unanswered.clear();
    }
  } catch (...) {
    abandon(lane, queue,
            _cancelled ? std::string("Cancelled")
                       : "The upload broke off: " + describeException(std::current_exception()));
  }
}

void FileSender::abandon(Lane& lane, UploadQueue& queue, const std::string& why) {
  if (lane.connection) lane.connection->cut();
  lane.pending = 0;
  // Whether the uploads without an answer arrived, only the receiver knows; a token is good
  // for one upload, so none goes again.
  for (const auto* unanswered : lane.unanswered) {
    setFile(unanswered->dto.id, FileStatus::failed, why);
    ended(queue, *unanswered);
  }
  lane.unanswered.clear();
}

asio::awaitable<void> FileSender::answerAll(Lane& lane, UploadQueue& queue) {
  while (!lane.unanswered.empty()) co_await answerOldest(lane, queue);
}

void FileSender::ended(UploadQueue& queue, const OfferedFile& file) {
  queue.done(file);
  _roomMade->cancel();
}

// The request's head goes in the same write as the start of the body: a small file is one
// write, one TLS record, one packet.
asio::awaitable<void> FileSender::sendBody(Lane& lane, const OfferedFile& file, int fd,
                                           const std::string& head) {
  const auto& id = file.dto.id;
  if (!lane.buffer) lane.buffer = std::make_unique_for_overwrite<char[]>(_options.bufferBytes);
  char* buffer = lane.buffer.get();
  auto& peer = *lane.connection;
  std::size_t waiting = 0;  // bytes at the front of the buffer not written yet: the head
  if (head.size() < _options.bufferBytes / 2) {
    std::memcpy(buffer, head.data(), head.size());
    waiting = head.size();
  } else if (const auto ec = co_await peer.write(asio::buffer(head), _options.stallLimit)) {
    throw boost::system::system_error(ec);
  }
  std::uint64_t sent = 0;
  const auto size = static_cast<std::uint64_t>(file.dto.size);
  auto lastReport = SteadyClock::now() - kProgressInterval;
  const auto told = [&](std::size_t n) {
    sent += n;
    if (const auto now = SteadyClock::now();
        now - lastReport >= kProgressInterval || sent == size) {
      lastReport = now;
      setSent(id, sent);
    }
  };
  // The next piece from `offset`, into `into` after `waiting` bytes; its size, or -errno (the
  // read may run on a worker, whose errno is its own). The file got shorter while it was sent
  // when none comes: the receiver must not keep what came.
  const auto readPiece = [size, this](int from, char* into, std::size_t waiting,
                                      std::uint64_t offset) -> ssize_t {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(_options.bufferBytes - waiting, size - offset));
    for (;;) {
      const auto got = ::pread(from, into + waiting, want, static_cast<off_t>(offset));
      if (got >= 0) return got;
      if (errno != EINTR) return -errno;
    }
  };
  const auto shorter = [&peer](ssize_t got) {
    peer.cut();
    return std::runtime_error(got < 0 ? std::strerror(static_cast<int>(-got))
                                      : "the file got shorter while it was sent");
  };
  if (_options.reads != nullptr && size >= 4 * _options.bufferBytes) {
    if (!lane.ahead) lane.ahead = std::make_unique_for_overwrite<char[]>(_options.bufferBytes);
    char* current = buffer;
    char* next = lane.ahead.get();
    auto got = readPiece(fd, current, waiting, 0);
    while (true) {
      if (got <= 0) throw shorter(got);
      const auto n = static_cast<std::size_t>(got);
      const auto piece = asio::buffer(current, waiting + n);
      if (sent + n == size) {
        if (const auto ec = co_await peer.write(piece, _options.stallLimit))
          throw boost::system::system_error(ec);
        told(n);
        break;
      }
      const auto offset = sent + n;
      using namespace asio::experimental::awaitable_operators;
      const auto [read, ec] = co_await (_options.reads->run([&readPiece, fd, next, offset] {
        return readPiece(fd, next, 0, offset);
      }) && peer.write(piece, _options.stallLimit));
      if (ec) throw boost::system::system_error(ec);
      told(n);
      waiting = 0;
      got = read;
      std::swap(current, next);
    }
    co_return;
  }
  while (sent < size || waiting > 0) {
    std::size_t n = 0;
    if (sent < size) {
      const auto got = readPiece(fd, buffer, waiting, sent);
      if (got <= 0) throw shorter(got);
      n = static_cast<std::size_t>(got);
    }
    if (const auto ec = co_await peer.write(asio::buffer(buffer, waiting + n), _options.stallLimit))
      throw boost::system::system_error(ec);
    waiting = 0;
    if (n > 0) told(n);
  }
}

asio::awaitable<void> FileSender::tellCancel(const Accepted& accepted) {
  const auto path = ApiRoute::cancel.path(accepted.version);
  const auto requestTarget =
      accepted.sessionId ? target(path, {{"sessionId", *accepted.sessionId}}) : std::string(path);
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
