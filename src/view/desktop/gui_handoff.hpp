#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "util/latest_value.hpp"

namespace skiffline {

// Carries snapshots from the core thread to a model on the GUI thread, where only the newest
// matters: at most one waits, a newer one replaces it, and one queued call takes whatever is
// waiting when the GUI thread gets to it. Held by shared pointer, since core-thread code may
// put() after the model is gone; the model is only looked at on the GUI thread.
template <class T>
class GuiHandoff : public std::enable_shared_from_this<GuiHandoff<T>> {
 public:
  template <class Model>
  static std::shared_ptr<GuiHandoff> to(Model* model, void (Model::*apply)(T)) {
    auto handoff = std::shared_ptr<GuiHandoff>(new GuiHandoff());
    handoff->_apply = [model = QPointer<Model>(model), apply](T value) {
      if (model) (model.data()->*apply)(std::move(value));
    };
    return handoff;
  }

  // Any thread.
  void put(T value) {
    if (!_latest.put(std::move(value))) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self = this->shared_from_this()] {
          if (auto value = self->_latest.take()) self->_apply(std::move(*value));
        },
        Qt::QueuedConnection);
  }

 private:
  GuiHandoff() = default;

  LatestValue<T> _latest;
  std::function<void(T)> _apply;
};

}  // namespace skiffline
