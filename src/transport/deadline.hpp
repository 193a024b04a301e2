#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace skiffline::transport {

// The time limit of a connection's current wait (handshake, header, body read, write). When it
// passes, the socket is closed and the pending operation fails.
//
// Setting a limit costs no system call: one timer per connection is armed only when a limit
// comes earlier than the timer, and otherwise finds out on waking whether the limit moved on.
// A body streamed at full speed sets a limit for every read without touching the timer.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `stillComing` is asked when a limit passes: true means the peer did send something that
  // the wait was not woken for, and the limit starts over instead.
  explicit Deadline(boost::asio::ip::tcp::socket& socket, std::function<bool()> stillComing = {});
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  void expiresAfter(Clock::duration limit);
  // `renewal` is the time given when the limit passes but `stillComing` says bytes did come.
  void expiresAt(Clock::time_point limit, Clock::duration renewal);
  void expiresNever();
  // True once a limit has passed and the socket was closed for it.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace skiffline::transport
