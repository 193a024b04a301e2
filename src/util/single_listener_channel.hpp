#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace skiffline {

// A channel with exactly one listener. Values added before the listener subscribes
// wait, in order, and reach it once it does; after that every value is delivered on a
// later turn of the listener's event loop, never inside add(). It is never closed.
// Used on the core thread only, so it needs no lock.
template <class T>
class SingleListenerChannel {
 public:
  using Listener = std::function<void(T)>;

  void add(T value) {
    if (!_state->listener) {
      _state->pending.push_back(std::move(value));
      return;
    }
    deliverLater(std::move(value));
  }

  // Returns false (and changes nothing) when a listener is already subscribed.
  bool subscribe(boost::asio::any_io_executor executor, Listener listener) {
    if (_state->listener) return false;
    _state->executor = std::move(executor);
    _state->listener = std::move(listener);
    auto waiting = std::exchange(_state->pending, {});
    for (auto& value : waiting) deliverLater(std::move(value));
    return true;
  }

  bool hasListener() const { return static_cast<bool>(_state->listener); }
  std::size_t pendingCount() const { return _state->pending.size(); }

 private:
  struct State {
    boost::asio::any_io_executor executor;
    Listener listener;
    std::deque<T> pending;
  };

  void deliverLater(T value) {
    boost::asio::post(_state->executor, [state = _state, v = std::move(value)]() mutable {
      state->listener(std::move(v));
    });
  }

  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace skiffline
