#pragma once

#include <chrono>
#include <cstdint>

// Limits of a connection to a peer, either side's: what our server reads from a client and
// what our calls read back from a peer's server are bounded alike.
namespace skiffline::transport {

// Start line plus headers of a message. A longer request header is answered 400 "Bad
// Request"; a longer answer header fails the call.
inline constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

// When we close a connection whose peer may still be sending, we keep reading (and dropping)
// for a moment so the kernel does not answer the unread bytes with a reset that would
// destroy our answer before the peer has read it.
inline constexpr std::chrono::milliseconds kLingerTime{2000};
inline constexpr std::uint64_t kMaxLingerBytes = 4 * 1024 * 1024;

}  // namespace skiffline::transport
