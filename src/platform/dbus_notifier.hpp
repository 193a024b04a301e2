#pragma once

#include <ostream>
#include <string>

#include "platform/desktop_notifier.hpp"

namespace skiffline {

// Notifications through the desktop's notification service on the session bus
// (org.freedesktop.Notifications). When no such service answers, the first failure is
// written to `console` in one line and later ones are dropped silently.
class DBusNotifier final : public DesktopNotifier {
 public:
  explicit DBusNotifier(std::ostream& console) : _console(console) {}
  void notify(const std::string& summary) override;

 private:
  void failed(const std::string& why);

  std::ostream& _console;
  bool _saidSo = false;
};

}  // namespace skiffline
