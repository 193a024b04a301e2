#pragma once

// The lenient conversions for scalar fields, compiled once (model/mapping.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace skiffline::detail {

// A text field takes a text as it is and any other value's text form: 42 gives "42",
// true gives "true", 2.5 gives "2.5", 2.0 gives "2.0"; objects and arrays give their
// compact JSON.
std::string decodeText(const boost::json::value& value);

// An integer field takes an integer as it is; anything else is read as a number from its
// text form and rounded to the nearest integer, halves away from zero ("53317" gives
// 53317, 2.5 gives 3). No number, or one outside the 64-bit range, is a MappingError.
std::int64_t decodeInteger(const boost::json::value& value);

// A boolean field takes true/false as they are; a number is true unless it is zero; any
// other value is true exactly when its text form is "true".
bool decodeBoolean(const boost::json::value& value);

// A list of bytes: an array of integers from 0 to 255.
std::vector<std::uint8_t> decodeBytes(const boost::json::value& value);

// The text of a JSON value as the conversions above see it.
std::string textForm(const boost::json::value& value);

// "Name@0x7ffd..." for a handle in a text form.
std::string handleText(std::string_view name, const void* address);

// Parses strictly (RFC 8259: no comments, no trailing commas, valid UTF-8 only, lone
// surrogate escapes rejected, nothing after the value) into storage, and requires an
// object. Failures are MappingErrors with no path yet.
boost::json::value parseJsonObject(std::string_view text, boost::json::storage_ptr storage);

}  // namespace skiffline::detail
