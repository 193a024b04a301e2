/*
 * Generates equality and hashing for records by walking their described public members. hashCode
 * starts from the type name and mixes in each member through hashValue, which picks a rule by
 * type; a nested record goes through std::hash and so back to hashCode. Both walks use the same
 * member list, which keeps equal records hashing alike.
 */
#pragma once

// Value equality and hash of records: field by field in declared order, maps regardless
// of order, handles by identity.

#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>

#include <boost/mp11/algorithm.hpp>

#include "model/mapping/record_traits.hpp"
#include "util/ordered_map.hpp"

namespace skiffline {

namespace detail {

inline void hashCombine(std::size_t& seed, std::size_t hash) noexcept {
  // The shifts of the seed make the result depend on order, so swapping the values of two fields
  // normally changes the hash.
  seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Mixed in for an empty optional, so that its position still counts.
inline constexpr std::size_t kNullHash = 0x5bd1e995;

template <class T>
std::size_t hashValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? hashValue(*value) : kNullHash;
  } else if constexpr (Handle<T>) {
    return std::hash<const void*>{}(value.get());
  } else if constexpr (MappedEnum<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  } else {
    return std::hash<T>{}(value);  // text, integer, boolean, OrderedMap, record
  }
}

}  // namespace detail

template <MappedRecord T>
bool operator==(const T& left, const T& right) {
  if (&left == &right) return true;
  bool equal = true;
  // The walk cannot stop early, but after the first difference the && skips the remaining
  // comparisons.
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto member) { equal = equal && left.*member.pointer == right.*member.pointer; });
  return equal;
}

template <MappedRecord T>
std::size_t hashCode(const T& record) {
  std::size_t seed = std::hash<std::string_view>{}(typeName<T>());
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto member) { detail::hashCombine(seed, detail::hashValue(record.*member.pointer)); });
  return seed;
}

}  // namespace skiffline

template <skiffline::MappedRecord T>
struct std::hash<T> {
  std::size_t operator()(const T& record) const { return skiffline::hashCode(record); }
};
