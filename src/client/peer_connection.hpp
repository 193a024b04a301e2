#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

// One connection to a peer's server: every outbound request of this device goes through one
// (the register call, a prepare, an upload streamed from disk, a cancel). TLS run by OpenSSL
// straight on the socket, as our own server does, so a big upload costs no more than it must.
// Plain TCP for a peer that says it speaks HTTP.
namespace skiffline {

// A peer's answer, read whole: its body is never more than the limit it was read with.
struct PeerAnswer {
  unsigned status = 0;
  std::string body;
  bool keepAlive = false;
  std::string contentType{};
};

// What an answer may hold unless the request makes a bigger one due (a prepare-upload is
// answered with a token for every file offered). A peer gets no more of our memory than this.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// The head of a POST with a body of `length` bytes; with `close`, the connection ends after it.
// `more`: whole header lines, each with its line end, put before the end of the head.
std::string requestHead(std::string_view requestTarget, std::string_view host,
                        std::string_view contentType, std::uint64_t length, bool close = false,
                        std::string_view more = {});

// A path with its query, every value percent-encoded: tokens and ids come from the peer.
std::string targetWithQuery(std::string_view path,
                            std::initializer_list<std::pair<std::string, std::string>> query);

class PeerConnection {
 public:
  using error_code = boost::system::error_code;

  // Connects to host:port (an address, never a name) and, with `tls`, shakes hands as a client
  // with `context`; all within `limit`. Throws boost::system::system_error.
  static boost::asio::awaitable<std::unique_ptr<PeerConnection>> open(
      std::string host, std::uint16_t port, SSL_CTX* tls,
      std::chrono::steady_clock::duration limit);

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection();

  // The "Host" header value of this connection.
  const std::string& hostHeader() const;
  // The header line (with its line end) that proves, to a receiver that looks for it, that this
  // connection's client key is ours (security/key_proof.hpp); empty without TLS or a key.
  std::string keyProofLine() const;
  // The fingerprint of the certificate the peer presented; empty without TLS.
  std::string peerFingerprint() const;

  // Writes all of `data`; fails when no byte moves for `stallLimit`.
  boost::asio::awaitable<error_code> write(boost::asio::const_buffer data,
                                           std::chrono::steady_clock::duration stallLimit);
  // Reads one answer; fails when it does not come whole within `limit` or its body is longer
  // than `maxBodyBytes`.
  boost::asio::awaitable<PeerAnswer> readAnswer(std::chrono::steady_clock::duration limit,
                                                std::size_t maxBodyBytes = kMaxAnswerBytes);

  // Cuts the connection at once: a write or read under way fails. Any thread but the loop's
  // must not call it.
  void cut();
  bool usable() const;

  struct Impl;
  explicit PeerConnection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace skiffline
