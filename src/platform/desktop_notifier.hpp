#pragma once

#include <string>

namespace skiffline {

// Tells the user something in the desktop's notification area. Best effort: nothing waits
// for it, and a desktop that cannot show notifications changes nothing else.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // `summary` is plain text (it may hold a peer's alias).
  virtual void notify(const std::string& summary) = 0;
};

}  // namespace skiffline
