#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "model/mapping/record_traits.hpp"

namespace skiffline {

// One argument of copyWith for a field of type T, in one of three states: left out (the
// field keeps its value), given as null (only for nullable fields) or given a value.
//
//   session.copyWith({.status = SessionStatus::sending, .endTime = nullptr})
//
// A non-nullable field cannot be given null: OptionalArg<SessionStatus> has no
// constructor from nullptr.
template <class T>
class OptionalArg {
 public:
  OptionalArg() = default;

  OptionalArg(std::nullptr_t)  // NOLINT(google-explicit-constructor): the call shape above
      requires Nullable<T> : _given(std::in_place, T{}) {}

  template <class U>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, OptionalArg> &&
           !std::same_as<std::remove_cvref_t<U>, std::nullptr_t>)
      OptionalArg(U&& value)  // NOLINT(google-explicit-constructor)
      : _given(std::in_place, std::forward<U>(value)) {}

  [[nodiscard]] bool isLeftOut() const noexcept { return !_given.has_value(); }

  // The value the field takes: the given one, or the current one when left out.
  [[nodiscard]] T valueOr(const T& current) const& { return _given ? *_given : current; }
  [[nodiscard]] T valueOr(const T& current) && { return _given ? std::move(*_given) : current; }

 private:
  std::optional<T> _given;
};

}  // namespace skiffline
