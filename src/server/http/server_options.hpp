#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/limits.hpp"

// Limits of the HTTP layer. Each one bounds what a single peer can make us hold (memory,
// connections, time), so that a slow or hostile client cannot starve the one core thread.
namespace skiffline::http {

// The bounds of the connection itself: the header, the linger before a close.
using transport::kLingerTime;
using transport::kMaxHeaderBytes;
using transport::kMaxLingerBytes;

// A JSON body read whole (register, ...): nothing legitimate comes near this. A prepare-upload,
// decoded as it arrives, has a limit of its own (kPrepareBodyLimit).
inline constexpr std::size_t kDefaultJsonBodyLimit = 16 * 1024 * 1024;

// A chunk-size line (with its extensions) or the trailer of a chunked body; longer is 400.
// Real clients send a few bytes here.
inline constexpr std::size_t kMaxChunkFramingBytes = 4 * 1024;

// The most connections ever served at once. Below the descriptor limit the cap is lower: see
// connectionCapFor.
inline constexpr std::size_t kMaxConnections = 2048;
// Descriptors kept for what is not a connection: files being written, discovery's sockets, the
// outbound calls, the libraries' own.
inline constexpr std::size_t kDescriptorReserve = 256;
// One address may hold this many connections; more are closed as soon as they are accepted.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;

// A body must bring at least this many bytes within every transfer time limit; a peer that
// trickles less holds a connection (and an upload's session) for nothing.
inline constexpr std::uint64_t kMinBodyProgressBytes = 1024;

// Per-connection buffer for request headers and chunked bodies. TLS hands out at most one
// record (16 KiB) per read, so a bigger buffer would only cost memory.
inline constexpr std::size_t kReadBufferBytes = 16 * 1024;

// While a body streams in, the socket is read in batches of up to this size below TLS.
// Otherwise it is read up to one TLS record at a time.
inline constexpr std::size_t kSocketBatchBytes = 256 * 1024;

// An unread request body up to this size is read and dropped after the answer so the
// connection can be kept; a bigger remainder closes the connection instead.
inline constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;

// A Content-Length body is read in batches of at least this much (or what is left), so one
// readSome hands out several TLS records at once instead of one.
inline constexpr std::size_t kBodyReadBatchBytes = 128 * 1024;

// A file answer is read from disk and written to the peer in pieces of this size.
inline constexpr std::size_t kFileChunkBytes = 256 * 1024;

// Full TLS handshakes a peer may start: each costs an RSA signature, about 1.7 ms of the core
// thread, so an unbounded flood from one address takes the whole core (about 600 a second).
// A connection beyond them is closed before its handshake. The burst of one address is its
// connection cap: a browser's six parallel connections, a sender's eight upload lanes with its
// offer and its register calls, and both at once from one device all get in at once; 16 a
// second after that still serve a peer that opens a connection per request, and cost at most
// 3 % of the core. All addresses together get 256 a second (under half of the core), so many
// addresses cannot take it either; it takes sixteen flooding at once before a peer that
// behaves finds the shared budget empty. At most `addresses` peers are remembered. Connections
// from this machine itself (loopback) are not counted: a local process could spend the core
// without our help, and the tools and tests of this machine make many connections in a row.
struct HandshakeLimits {
  bool countLoopback = false;
  double perAddressRate = 16;
  double perAddressBurst = static_cast<double>(kMaxConnectionsPerAddress);
  double allRate = 256;
  double allBurst = 512;
  std::size_t addresses = 4096;
};

struct ServerOptions {
  // The TLS handshake after the connection is accepted.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(30);
  // The first request header after the handshake, and each later one once its first byte has
  // arrived.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  // A keep-alive connection with no new request for this long is closed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  // A body read that brings less than kMinBodyProgressBytes within this long, or a response
  // write that makes no progress for this long, breaks off.
  std::chrono::steady_clock::duration transferTimeout = std::chrono::seconds(60);
  std::size_t maxConnections = kMaxConnections;
  std::size_t maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  HandshakeLimits handshakes{};
};

// The connection cap for a process that may hold `descriptorLimit` descriptors: what is left
// after the reserve, at most kMaxConnections, and never so few that nobody gets in.
std::size_t connectionCapFor(std::uint64_t descriptorLimit);

}  // namespace skiffline::http
