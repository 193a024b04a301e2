// The body of a file's upload, streamed from disk: memory does not grow with the file.
#include "client/file_sender.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace skiffline {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The next piece from `offset`, at most `room` bytes of the `left` the file still has; its size,
// or -errno (the read may run on a worker, whose errno is its own). The file got shorter while
// it was sent when none comes: the receiver must not keep what came.
ssize_t readPiece(int from, char* into, std::size_t room, std::uint64_t left,
                  std::uint64_t offset) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
  for (;;) {
    const auto got = ::pread(from, into, want, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}

std::runtime_error shorter(PeerConnection& peer, ssize_t got) {
  peer.cut();
  return std::runtime_error(got < 0 ? std::strerror(static_cast<int>(-got))
                                    : "the file got shorter while it was sent");
}

}  // namespace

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
  const auto size = static_cast<std::uint64_t>(file.dto.size);
  auto lastReport = SteadyClock::now() - kProgressInterval;
  const SentListener told = [&](std::uint64_t sent) {
    if (const auto now = SteadyClock::now();
        now - lastReport >= kProgressInterval || sent == size) {
      lastReport = now;
      setSent(id, sent);
    }
  };
  if (_options.reads != nullptr && size >= 4 * _options.bufferBytes) {
    co_await sendPiecesAhead(lane, fd, size, waiting, told);
  } else {
    co_await sendPieces(lane, fd, size, waiting, told);
  }
}

asio::awaitable<void> FileSender::sendPiecesAhead(Lane& lane, int fd, std::uint64_t size,
                                                  std::size_t waiting, const SentListener& told) {
  auto& peer = *lane.connection;
  const auto room = _options.bufferBytes;
  if (!lane.ahead) lane.ahead = std::make_unique_for_overwrite<char[]>(room);
  char* current = lane.buffer.get();
  char* next = lane.ahead.get();
  std::uint64_t sent = 0;
  auto got = readPiece(fd, current + waiting, room - waiting, size, 0);
  while (true) {
    if (got <= 0) throw shorter(peer, got);
    const auto n = static_cast<std::size_t>(got);
    const auto piece = asio::buffer(current, waiting + n);
    if (sent + n == size) {
      if (const auto ec = co_await peer.write(piece, _options.stallLimit))
        throw boost::system::system_error(ec);
      told(sent += n);
      break;
    }
    const auto offset = sent + n;
    using namespace asio::experimental::awaitable_operators;
    const auto [read, ec] = co_await (_options.reads->run([fd, next, room, size, offset] {
      return readPiece(fd, next, room, size - offset, offset);
    }) && peer.write(piece, _options.stallLimit));
    if (ec) throw boost::system::system_error(ec);
    told(sent += n);
    waiting = 0;
    got = read;
    std::swap(current, next);
  }
}

asio::awaitable<void> FileSender::sendPieces(Lane& lane, int fd, std::uint64_t size,
                                             std::size_t waiting, const SentListener& told) {
  auto& peer = *lane.connection;
  char* buffer = lane.buffer.get();
  std::uint64_t sent = 0;
  while (sent < size || waiting > 0) {
    std::size_t n = 0;
    if (sent < size) {
      const auto got =
          readPiece(fd, buffer + waiting, _options.bufferBytes - waiting, size - sent, sent);
      if (got <= 0) throw shorter(peer, got);
      n = static_cast<std::size_t>(got);
    }
    if (const auto ec = co_await peer.write(asio::buffer(buffer, waiting + n), _options.stallLimit))
      throw boost::system::system_error(ec);
    waiting = 0;
    if (n > 0) told(sent += n);
  }
}

}  // namespace skiffline
