#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "server/http/request.hpp"

namespace skiffline::http::detail {

// Writes what peers do to a request's body (leave in the middle of it, stall, break its
// framing) as one info line without a stack: it is the peer's doing, not a fault of ours. A
// peer can do it a thousand times a second, so within a window only the first one is written
// and the rest are counted; the first one after the window says how many there were.
class DepartureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);

  // `reason` is the body error's text (ours, with the socket's error in it).
  void note(const Request& request, std::string_view reason, Clock::time_point now = Clock::now());

 private:
  Clock::time_point _windowStart{};
  bool _open = false;
  std::uint64_t _unwritten = 0;
};

}  // namespace skiffline::http::detail
