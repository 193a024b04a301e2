#pragma once

// The JSON form of records: encoding in declared order with nulls written, and decoding
// with the lenient scalar conversions, the "__type" rule and error paths.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "model/mapping/mapping_error.hpp"
#include "model/mapping/record_traits.hpp"
#include "model/mapping/scalar_codec.hpp"
#include "util/ordered_map.hpp"

namespace skiffline::detail {

namespace json = boost::json;

inline constexpr std::string_view kTypeTagKey = "__type";

template <class T>
using PublicMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Named T>
std::string typeSegment() {
  std::string segment = "(";
  segment.append(typeName<T>()).append(")");
  return segment;
}

inline std::string keySegment(std::string_view key) {
  std::string segment = ".";
  segment.append(key);
  return segment;
}

// Declared ahead because the record and map functions below call these two, which in turn call
// them. Argument-dependent lookup would not find them for a type such as std::string.
template <class T>
json::value encodeValue(const T& value);
template <class T>
T decodeValue(const json::value& value);

template <MappedRecord T>
json::object encodeRecord(const T& record) {
  json::object object;
  object.reserve(boost::mp11::mp_size<PublicMembers<T>>::value);
  boost::mp11::mp_for_each<PublicMembers<T>>(
      [&](auto member) { object.emplace(member.name, encodeValue(record.*member.pointer)); });
  return object;
}

template <WireEnum E>
E decodeEnum(const json::value& value) {
  // Unknown values come from newer peers; they decode to a fallback instead of failing.
  E result = skifflineWireFallback(static_cast<const E*>(nullptr));
  // Anything but a string, such as 5 or an object, skips the search and also ends as the fallback.
  if (const json::string* text = value.if_string()) {
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
      if (!found && *text == enumerator.name) {
        result = enumerator.value;
        found = true;
      }
    });
  }
  return result;
}

// A nested object tagged with "__type" must name the record expected at its place.
template <class T>
void checkTypeTag(const json::value& value) {
  // Values that are no object pass here, so that the decoder for the type reports the wrong shape.
  // decodeRecord does not look at its own tag; the check is made by its callers for fields and map
  // values.
  const json::object* object = value.if_object();
  if (object == nullptr || !object->contains(kTypeTagKey)) return;
  using Expected = typename Unwrapped<T>::type;
  if constexpr (MappedRecord<Expected>) {
    const json::string* tag = object->at(kTypeTagKey).if_string();
    if (tag != nullptr && *tag == typeName<Expected>()) return;
    throw MappingError("The type tag \"__type\" does not name " +
                       std::string(typeName<Expected>()) + ".");
  } else {
    throw MappingError("A type tag \"__type\" is only allowed on a record.");
  }
}

// Absent and null members are alike: null for a nullable field, an error otherwise.
template <class F>
F decodeField(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  if (member == nullptr || member->is_null()) {
    if constexpr (Nullable<F>) {
      return F{};
    } else {
      // Thrown outside the try below, so the key has to be added here; inside it, the handler
      // would add it a second time.
      throw MappingError("Parameter " + std::string(key) + " is missing.", keySegment(key));
    }
  }
  try {
    // The tag comes first, so that an object of the wrong record type is reported as such and not
    // as one with missing members.
    checkTypeTag<F>(*member);
    return decodeValue<F>(*member);
  } catch (const MappingError& error) {
    throw error.within(keySegment(key));
  }
}

template <MappedRecord T>
T decodeRecord(const json::value& value) {
  try {
    const json::object* object = value.if_object();
    if (object == nullptr) throw MappingError("Expected a JSON object.");
    // Each public member is then overwritten or the decode throws, so no default survives in a
    // returned record. Members of the JSON object that the record does not declare are never read.
    T record{};
    boost::mp11::mp_for_each<PublicMembers<T>>([&](auto member) {
      using Field = std::remove_cvref_t<decltype(record.*member.pointer)>;
      record.*member.pointer = decodeField<Field>(*object, member.name);
    });
    return record;
  } catch (const MappingError& error) {
    // For a RegisterDto whose port is "abc", the integer decoder throws without a path,
    // decodeField adds ".port" and this adds "(RegisterDto)".
    throw error.within(typeSegment<T>());
  }
}

template <class V>
V decodeMapValue(const json::value& value) {
  // Unlike a field, an entry cannot be absent, only null. Null is settled here because the
  // decoders for plain types would treat it as an ordinary value: as text, for example, it would
  // become "null".
  if (value.is_null()) {
    if constexpr (Nullable<V>) {
      return V{};
    } else {
      throw MappingError("Value is missing.");
    }
  }
  checkTypeTag<V>(value);
  return decodeValue<V>(value);
}

// Keys of a JSON object are always text, so only values can fail (path ".value").
template <class V>
OrderedMap<V> decodeMap(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) throw MappingError("Expected a JSON object.");
  OrderedMap<V> map;
  map.reserve(object->size());
  for (const auto& entry : *object) {
    try {
      // Entries are inserted in the order of the JSON object. One bad entry discards the whole
      // map, and its key does not appear in the path.
      map.insertOrAssign(std::string(entry.key()), decodeMapValue<V>(entry.value()));
    } catch (const MappingError& error) {
      throw error.within(".value");
    }
  }
  return map;
}

template <class T>
T decodeValue(const json::value& value) {
  if constexpr (IsOptional<T>::value) {
    if (value.is_null()) return T{};
    return decodeValue<typename T::value_type>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeText(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decodeInteger(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBoolean(value);
  } else if constexpr (WireEnum<T>) {
    return decodeEnum<T>(value);
  } else if constexpr (CustomCodec<T>) {
    return skifflineDecode(static_cast<const T*>(nullptr), value);
  } else if constexpr (MappedRecord<T>) {
    return decodeRecord<T>(value);
  } else if constexpr (IsOrderedMap<T>::value) {
    return decodeMap<typename T::mapped_type>(value);
  } else if constexpr (RowTable<T>) {
    using Value = decltype(std::declval<const T&>().at(0).receiving());
    T table;
    for (const auto& [id, file] : decodeMap<Value>(value)) table.put(id, file);
    return table;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return decodeBytes(value);
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form (handle or enum without one)");
  }
}

template <class T>
json::value encodeValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? encodeValue(*value) : json::value(nullptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(json::string_view(value));
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
    return json::value(value);
  } else if constexpr (WireEnum<T>) {
    return json::value(json::string_view(enumName(value)));
  } else if constexpr (CustomCodec<T>) {
    return skifflineEncode(value);
  } else if constexpr (MappedRecord<T>) {
    return encodeRecord(value);
  } else if constexpr (IsOrderedMap<T>::value) {
    json::object object;
    object.reserve(value.size());
    for (const auto& [key, entry] : value) object.emplace(key, encodeValue(entry));
    return object;
  } else if constexpr (RowTable<T>) {
    json::object object;
    object.reserve(value.size());
    for (const auto row : value) object.emplace(row.id(), encodeValue(row.receiving()));
    return object;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    json::array array;
    array.reserve(value.size());
    for (const std::uint8_t byte : value) array.emplace_back(static_cast<std::int64_t>(byte));
    return array;
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form (handle or enum without one)");
  }
}

}  // namespace skiffline::detail
