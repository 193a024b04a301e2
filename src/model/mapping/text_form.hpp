#pragma once

// The text form of records: "Device(ip: 10.0.0.2, version: 2.0, ..., download: false)".

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/mp11/algorithm.hpp>

#include "model/mapping/record_traits.hpp"
#include "model/mapping/scalar_codec.hpp"

namespace skiffline::detail {

template <class X>
std::string_view handleName() {
  if constexpr (Named<X>) {
    return typeName<X>();
  } else {
    return "Handle";
  }
}

// Declared early for appendRecordText: argument-dependent lookup alone would not find it for bool
// or std::string members.
template <class T>
void appendText(std::string& out, const T& value);

template <MappedRecord T>
void appendRecordText(std::string& out, const T& record) {
  // A handwritten form replaces the whole text, so a record that hides its values stays hidden
  // when nested in another.
  if constexpr (CustomText<T>) {
    out += skifflineToString(record);
  } else {
    out.append(typeName<T>()).push_back('(');
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) {
          if (!first) out += ", ";
          first = false;
          out.append(member.name).append(": ");
          appendText(out, record.*member.pointer);
        });
    out.push_back(')');
  }
}

template <class T>
void appendText(std::string& out, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) {
      appendText(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (Handle<T>) {
    if (value) {
      out += handleText(handleName<typename T::element_type>(), value.get());
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += value;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out += std::to_string(value);
  } else if constexpr (MappedEnum<T>) {
    out.append(typeName<T>()).append(".").append(enumName(value));
  } else if constexpr (MappedRecord<T>) {
    appendRecordText(out, value);
  } else if constexpr (IsOrderedMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, entry] : value) {
      if (!first) out += ", ";
      first = false;
      out.append(key).append(": ");
      appendText(out, entry);
    }
    out.push_back('}');
  } else if constexpr (RowTable<T>) {
    out.push_back('{');
    bool first = true;
    for (const auto row : value) {
      if (!first) out += ", ";
      first = false;
      out.append(row.id()).append(": ");
      appendText(out, row.receiving());
    }
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(value[i]);
    }
    out.push_back(']');
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no text form");
  }
}

}  // namespace skiffline::detail
