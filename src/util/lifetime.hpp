#pragma once

#include <memory>
#include <utility>

namespace skiffline {

// What work posted for a later turn of the loop holds on to its owner with: the owner keeps a
// Lifetime as a member, the work a Lifetime::Guard, and the work does nothing once the owner
// is gone. Single-threaded, like the loop it is used on.
class Lifetime {
 public:
  class Guard {
   public:
    bool alive() const { return !_token.expired(); }
    explicit operator bool() const { return alive(); }

   private:
    friend class Lifetime;
    explicit Guard(std::weak_ptr<const int> token) : _token(std::move(token)) {}
    std::weak_ptr<const int> _token;
  };

  Lifetime() = default;
  // A copy is another owner's lifetime, not this one's.
  Lifetime(const Lifetime&) : Lifetime() {}
  Lifetime& operator=(const Lifetime&) { return *this; }

  Guard guard() const { return Guard(_token); }

  // Returns `work` wrapped so that it runs only while the owner lives.
  template <class Work>
  auto guarded(Work work) const {
    return [guard = guard(), work = std::move(work)](auto&&... args) mutable {
      if (guard) work(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const int> _token = std::make_shared<const int>(0);
};

}  // namespace skiffline
