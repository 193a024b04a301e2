#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/http/server_options.hpp"
#include "util/keyed_hash.hpp"

namespace skiffline::http::detail {

// Token buckets for full TLS handshakes, one per peer address and one for all of them. Each
// handshake costs us an RSA signature (about 1.7 ms of the one core thread); a connection with
// no token left is closed before its handshake, so a flood from one address cannot take the
// core, and a flood from many is bounded as a whole.
//
// It remembers at most `limits.addresses` addresses. An address whose bucket is full again
// says nothing and is forgotten when room is needed; when every remembered address is still
// refilling, a new one is charged to the shared bucket alone.
class HandshakeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandshakeBudget(const HandshakeLimits& limits);

  // True when a handshake from `address` may start now, which spends a token from its bucket
  // and from the shared one; false (and nothing spent) when either is empty.
  bool admit(const std::string& address, Clock::time_point now = Clock::now());
  // The same for an accepted connection, whose peer is `address`; always true for a loopback
  // peer unless the limits count those too.
  bool admit(const boost::asio::ip::tcp::socket& socket, const std::string& address);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };

  static void refill(Bucket& bucket, double rate, double burst, Clock::time_point now);
  // Forgets the addresses whose buckets are full again; at most once per refill interval.
  void forgetRested(Clock::time_point now);

  HandshakeLimits _limits;
  Bucket _all;
  TextMap<Bucket> _byAddress;
  Clock::time_point _lastSweep{};
};

}  // namespace skiffline::http::detail
