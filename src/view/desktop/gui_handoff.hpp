#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QObject>

#include "util/latest_value.hpp"

namespace skiffline {

// The one way from the core thread to the GUI thread: work waits in a queue under a mutex and
// is run on the GUI thread, in the order it came, by one posted event at a time. Only the mutex
// orders the two threads, so a thread checker sees every hand-over; the event carries nothing,
// it only wakes the GUI thread. Made on the GUI thread for one object there (its owner), and held
// by whoever hands work to it; once the owner is gone, work handed in is dropped.
class GuiInbox {
 public:
  // GUI thread.
  static std::shared_ptr<GuiInbox> of(QObject* owner);
  GuiInbox(const GuiInbox&) = delete;
  GuiInbox& operator=(const GuiInbox&) = delete;
  ~GuiInbox();

  // Any thread: `task` runs on the GUI thread, unless the owner is gone by then.
  void post(std::function<void()> task);

 private:
  class Receiver;
  GuiInbox() = default;
  // GUI thread: runs what waits.
  void drain();
  // GUI thread, as the owner goes: nothing runs after it.
  void close();

  std::mutex _mutex;
  std::vector<std::function<void()>> _tasks;
  Receiver* _receiver = nullptr;  // null once closed
  bool _woken = false;            // an event is on its way to run what waits
};

// Carries a model's changes from the core thread to the model on the GUI thread, where they
// are taken together: what waits absorbs what comes after it (T::absorb) or is replaced by it,
// and one task takes whatever waits when the GUI thread gets to it.
template <class T>
class GuiHandoff : public std::enable_shared_from_this<GuiHandoff<T>> {
 public:
  // GUI thread; `apply` runs on it while `model` lives.
  template <class Model>
  static std::shared_ptr<GuiHandoff> to(Model* model, void (Model::*apply)(T)) {
    auto handoff = std::shared_ptr<GuiHandoff>(new GuiHandoff());
    handoff->_inbox = GuiInbox::of(model);
    handoff->_apply = [model, apply](T value) { (model->*apply)(std::move(value)); };
    return handoff;
  }

  // Any thread.
  void put(T value) {
    if (!_latest.put(std::move(value))) return;
    _inbox->post([self = this->shared_from_this()] {
      if (auto value = self->_latest.take()) self->_apply(std::move(*value));
    });
  }

 private:
  GuiHandoff() = default;

  LatestValue<T> _latest;
  std::shared_ptr<GuiInbox> _inbox;
  std::function<void(T)> _apply;
};

}  // namespace skiffline
