#pragma once

#include <string_view>

namespace skiffline {

// A channel for one answer to a peer's request, defined elsewhere. Records hold it as a
// shared handle, compared by identity.
template <class T>
class AnswerChannel;

template <class T>
constexpr std::string_view skifflineTypeName(const AnswerChannel<T>* /*tag*/) noexcept {
  return "AnswerChannel";
}

}  // namespace skiffline
