// The lanes of a FileSender: the accepted files spread over connections of their own, small
// files' requests sent ahead on each, and the answers that end them.
#include "client/file_sender.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/send_failure_text.hpp"
#include "util/exception_text.hpp"
#include "util/unique_fd.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned kOk = 200;

}  // namespace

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
  const auto requestTarget = uploadTarget(accepted, id);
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
      co_await cutOff(lane, queue, file, head, error);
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

std::string FileSender::uploadTarget(const Accepted& accepted, const std::string& id) {
  const auto path = ApiRoute::upload.path(accepted.version);
  return accepted.sessionId
             ? targetWithQuery(path, {{"sessionId", *accepted.sessionId},
                                      {"fileId", id},
                                      {"token", accepted.tokens.at(id)}})
             : targetWithQuery(path, {{"fileId", id}, {"token", accepted.tokens.at(id)}});
}

// The receiver expects this file: an upload begun and cut off tells it that it failed,
// where sending nothing would leave its session waiting. The answers to those ahead
// come first, since the cut ends them too.
asio::awaitable<void> FileSender::cutOff(Lane& lane, UploadQueue& queue, const OfferedFile& file,
                                         const std::string& head, const std::string& error) {
  co_await answerAll(lane, queue);
  auto* peer = co_await connection(lane, _options.stallLimit);
  co_await peer->write(asio::buffer(head), _options.stallLimit);
  peer->cut();
  setFile(file.dto.id, FileStatus::failed, error);
  ended(queue, file);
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

}  // namespace skiffline
