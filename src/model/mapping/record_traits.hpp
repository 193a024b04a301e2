#pragma once

// What the generic record rules need to know about a type, and the one-line macros that
// tell them. A record is a plain struct plus SKIFFLINE_RECORD; an enumeration is declared
// with SKIFFLINE_ENUM, and SKIFFLINE_WIRE_FORM gives it a JSON form.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>

#include "util/ordered_map.hpp"

// Describes a record: its fields in declared order (JSON members, text form, comparison)
// and its type name (text form, error paths, the "__type" tag).
#define SKIFFLINE_RECORD(Type, ...)                                                     \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__))                                        \
  [[maybe_unused]] constexpr std::string_view skifflineTypeName(const Type*) noexcept { \
    return #Type;                                                                       \
  }                                                                                     \
  static_assert(::skiffline::detail::copyWithCoversAllFields<Type>(),                   \
                "SKIFFLINE_COPY_WITH of " #Type " must list every field")

// Declares an enumeration with its value names and its type name ("DeviceType.mobile").
#define SKIFFLINE_ENUM(Type, ...)                                                       \
  BOOST_DEFINE_ENUM_CLASS(Type, __VA_ARGS__)                                            \
  [[maybe_unused]] constexpr std::string_view skifflineTypeName(const Type*) noexcept { \
    return #Type;                                                                       \
  }

// Gives an enumeration a JSON form (its value names) and the value that every unknown
// wire text decodes to.
#define SKIFFLINE_WIRE_FORM(Type, fallback)                                     \
  [[maybe_unused]] constexpr Type skifflineWireFallback(const Type*) noexcept { \
    return Type::fallback;                                                      \
  }

namespace skiffline {

template <class T>
concept Named = requires {
  skifflineTypeName(static_cast<const T*>(nullptr));
};

template <class T>
concept MappedRecord =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value && Named<T>;

template <class E>
concept MappedEnum =
    std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value && Named<E>;

template <class E>
concept WireEnum = MappedEnum<E> && requires {
  skifflineWireFallback(static_cast<const E*>(nullptr));
};

// The name used in text forms, error paths and "__type" tags.
template <Named T>
constexpr std::string_view typeName() noexcept {
  return skifflineTypeName(static_cast<const T*>(nullptr));
}

// The value's name as declared ("mobile"); also the wire form of a WireEnum.
template <MappedEnum E>
constexpr std::string_view enumName(E value) noexcept {
  std::string_view name = "unknown";
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
    if (enumerator.value == value) name = enumerator.name;
  });
  return name;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Handles (the running server, answer channels) are shared objects with no JSON form;
// records compare them by identity.
template <class T>
struct IsHandle : std::false_type {};
template <class T>
struct IsHandle<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Handle = IsHandle<T>::value;

template <class T>
concept Nullable = IsOptional<T>::value || Handle<T>;

template <class T>
struct IsOrderedMap : std::false_type {};
template <class V>
struct IsOrderedMap<OrderedMap<V>> : std::true_type {};

// A table of files by id (FileTable) whose rows read back as records: mapped as a map of them.
template <class T>
concept RowTable = requires(const T& table, std::size_t position) {
  typename T::Row;
  { table.at(position).id() } -> std::convertible_to<std::string_view>;
  table.at(position).receiving();
};

using Bytes = std::vector<std::uint8_t>;

// A record whose JSON form is written by hand declares, next to it,
//   boost::json::value skifflineEncode(const T&);
//   T skifflineDecode(const T*, const boost::json::value&);
template <class T>
concept CustomCodec = requires(const T& value, const boost::json::value& json) {
  { skifflineEncode(value) } -> std::same_as<boost::json::object>;
  { skifflineDecode(static_cast<const T*>(nullptr), json) } -> std::same_as<T>;
};

// A record whose text form is written by hand declares std::string skifflineToString(const T&).
template <class T>
concept CustomText = requires(const T& value) {
  { skifflineToString(value) } -> std::convertible_to<std::string>;
};

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr bool copyWithCoversAllFields() {
  if constexpr (requires { T::kCopyWithFieldCount; }) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    return T::kCopyWithFieldCount == boost::mp11::mp_size<Members>::value;
  } else {
    return true;
  }
}

}  // namespace detail
}  // namespace skiffline
