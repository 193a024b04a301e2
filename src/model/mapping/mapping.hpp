#pragma once

// The rules every record follows: JSON form, text form, equality, hash. A record is a
// plain struct declared with SKIFFLINE_RECORD (mapping/record_traits.hpp); state records
// add SKIFFLINE_COPY_WITH (mapping/copy_with.hpp).
//
// Mappers are resolved at compile time, so there is nothing to initialise before first
// use, with one exception: FileDto's hand-written mapper must be entered with
// registerFileDtoMapper() (model/dto/file_dto.hpp) before any FileDto is encoded or
// decoded through these functions.

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "model/mapping/equality_hash.hpp"
#include "model/mapping/json_codec.hpp"
#include "model/mapping/mapping_error.hpp"
#include "model/mapping/record_traits.hpp"
#include "model/mapping/text_form.hpp"

namespace skiffline {

// Members in declared order, every member written (null as JSON null). Serialize the
// result with boost::json::serialize (compact UTF-8). Records holding handles or enums
// without a JSON form do not compile here.
template <MappedRecord T>
[[nodiscard]] boost::json::object toJson(const T& record) {
  if constexpr (CustomCodec<T>) {
    return skifflineEncode(record);
  } else {
    return detail::encodeRecord(record);
  }
}

// Decodes a record from a parsed value; throws MappingError. A "__type" member of the
// outermost object is ignored like any unknown member.
template <MappedRecord T>
[[nodiscard]] T fromJson(const boost::json::value& json) {
  return detail::decodeValue<T>(json);
}

// For callers holding wire text (a request body, a datagram): parses strictly (invalid
// UTF-8, lone surrogate escapes, comments, trailing commas and trailing data are all
// rejected; of duplicate keys the last wins), requires an object and decodes it. Every
// failure is a MappingError.
template <MappedRecord T>
[[nodiscard]] T decodeJsonText(std::string_view text) {
  // Typical bodies parse without touching the heap; the tree lives only for this call.
  constexpr std::size_t kParseBufferSize = 4096;
  std::array<unsigned char, kParseBufferSize> buffer;
  boost::json::monotonic_resource resource(buffer.data(), buffer.size());
  boost::json::value json;
  try {
    json = detail::parseJsonObject(text, &resource);
  } catch (const MappingError& error) {
    throw error.within(detail::typeSegment<T>());
  }
  return fromJson<T>(json);
}

// "Device(ip: 10.0.0.2, ..., download: false)"; an enumeration value as "DeviceType.mobile".
template <class T>
requires MappedRecord<T> || MappedEnum<T>
[[nodiscard]] std::string toString(const T& value) {
  std::string text;
  detail::appendText(text, value);
  return text;
}

template <class T>
requires MappedRecord<T> || MappedEnum<T> std::ostream& operator<<(std::ostream& out,
                                                                   const T& value) {
  return out << toString(value);
}

}  // namespace skiffline
