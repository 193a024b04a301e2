#include "view/desktop/gui_handoff.hpp"

#include <QCoreApplication>
#include <QEvent>

namespace skiffline {
namespace {

QEvent::Type wakeType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

// Lives on the GUI thread as a child of the inbox's owner, and goes with it.
class GuiInbox::Receiver final : public QObject {
 public:
  Receiver(std::shared_ptr<GuiInbox> inbox, QObject* owner)
      : QObject(owner), _inbox(std::move(inbox)) {}
  ~Receiver() override { _inbox->close(); }

 protected:
  // The event is never read: it is only the wake-up.
  void customEvent(QEvent*) override { _inbox->drain(); }

 private:
  std::shared_ptr<GuiInbox> _inbox;
};

std::shared_ptr<GuiInbox> GuiInbox::of(QObject* owner) {
  auto inbox = std::shared_ptr<GuiInbox>(new GuiInbox());
  inbox->_receiver = new Receiver(inbox, owner);
  return inbox;
}

GuiInbox::~GuiInbox() = default;

void GuiInbox::post(std::function<void()> task) {
  const std::lock_guard lock(_mutex);
  if (_receiver == nullptr) return;
  _tasks.push_back(std::move(task));
  if (_woken) return;
  _woken = true;
  // Posted under the lock: the receiver cannot go meanwhile, as close() waits for it.
  QCoreApplication::postEvent(_receiver, new QEvent(wakeType()));
}

void GuiInbox::drain() {
  std::vector<std::function<void()>> tasks;
  {
    const std::lock_guard lock(_mutex);
    tasks.swap(_tasks);
    _woken = false;
  }
  for (auto& task : tasks) task();
}

void GuiInbox::close() {
  std::vector<std::function<void()>> dropped;
  const std::lock_guard lock(_mutex);
  _receiver = nullptr;
  dropped.swap(_tasks);
}

}  // namespace skiffline
