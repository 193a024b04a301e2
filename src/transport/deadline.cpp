#include "transport/deadline.hpp"

#include <utility>

#include <boost/asio/error.hpp>

namespace skiffline::transport {

// Shared with the pending timer handler, which may run after the connection is gone.
struct Deadline::State : std::enable_shared_from_this<State> {
  State(boost::asio::ip::tcp::socket& s, std::function<bool()> coming)
      : timer(s.get_executor()), socket(&s), stillComing(std::move(coming)) {}

  void arm(Clock::time_point at) {
    armedAt = at;
    timer.expires_at(at);  // cancels a pending wait, whose handler then waits again
    if (!waiting) wait();
  }

  void wait() {
    waiting = true;
    timer.async_wait(
        [self = shared_from_this()](boost::system::error_code ec) { self->fired(ec); });
  }

  void fired(boost::system::error_code ec) {
    waiting = false;
    if (socket == nullptr) return;
    if (ec == boost::asio::error::operation_aborted) {
      if (armedAt != Clock::time_point::max()) wait();
      return;
    }
    if (const auto now = Clock::now(); now >= limit) {
      if (stillComing && stillComing()) {
        limit = now + span;
        arm(limit);
        return;
      }
      expired = true;
      armedAt = Clock::time_point::max();
      boost::system::error_code ignored;
      socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
      return;
    }
    if (limit == Clock::time_point::max()) {
      armedAt = limit;  // asleep until a limit is set again
      return;
    }
    arm(limit);
  }

  boost::asio::steady_timer timer;
  boost::asio::ip::tcp::socket* socket;
  std::function<bool()> stillComing;
  Clock::duration span{};
  Clock::time_point limit = Clock::time_point::max();
  Clock::time_point armedAt = Clock::time_point::max();
  bool waiting = false;
  bool expired = false;
};

Deadline::Deadline(boost::asio::ip::tcp::socket& socket, std::function<bool()> stillComing)
    : _state(std::make_shared<State>(socket, std::move(stillComing))) {}

Deadline::~Deadline() {
  _state->socket = nullptr;
  _state->stillComing = nullptr;
  _state->timer.cancel();
}

void Deadline::expiresAfter(Clock::duration limit) {
  _state->span = limit;
  _state->limit = Clock::now() + limit;
  if (_state->limit < _state->armedAt) _state->arm(_state->limit);
}

void Deadline::expiresAt(Clock::time_point limit, Clock::duration renewal) {
  _state->span = renewal;
  _state->limit = limit;
  if (_state->limit < _state->armedAt) _state->arm(_state->limit);
}

void Deadline::expiresNever() {
  _state->limit = Clock::time_point::max();
}

bool Deadline::expired() const {
  return _state->expired;
}

}  // namespace skiffline::transport
