/*
 * Implements the scalar side of the JSON rules: lenient conversion of a parsed value to text,
 * integer, boolean or bytes, plus the text form of handles and the parsing of a document that must
 * be an object. The decoders work from the kind the parser gave the value and throw a MappingError
 * without a path, which the record templates complete on its way up. Nothing here keeps state
 * between calls.
 */
#include "model/mapping/mapping.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace skiffline::detail {
namespace {

namespace json = boost::json;

// 2^63: the first double outside the int64 range.
constexpr double kInt64Limit = 9223372036854775808.0;

// Without a precision, to_chars writes the shortest text that reads back as the same double, which
// fits in 32 characters. 2.0 first becomes "2" and then "2.0"; 0.5 and 1e+30 already contain a
// point or an exponent and stay as they are.
std::string textOfDouble(double number) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  std::string text(buffer.data(), error == std::errc{} ? end : buffer.data());
  // Whole numbers keep a fraction so that a double stays recognisable as one ("2.0").
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::int64_t roundToInteger(double number) {
  const double rounded = std::round(number);  // halves away from zero
  // Has to come before the cast, which is undefined for values out of range. The bounds differ
  // because -2^63 is a valid int64 while 2^63 is not.
  if (!std::isfinite(rounded) || rounded >= kInt64Limit || rounded < -kInt64Limit) {
    throw MappingError("Number is outside the 64-bit integer range.");
  }
  return static_cast<std::int64_t>(rounded);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::int64_t integerFromText(std::string_view text) {
  text = trimmed(text);
  // from_chars accepts a minus but no plus, so one plus is dropped. "+-5" keeps its plus and "++5"
  // keeps one, and both then fail the check of the first character.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // from_chars would also read "inf" and "nan"; a number starts with a sign, digit or point.
  if (text.empty() || text.find_first_of("-.0123456789") != 0) {
    throw MappingError("Text is not a number.");
  }
  std::int64_t whole = 0;
  // Tried first because a double cannot hold every int64: 9007199254740993 would come back as
  // 9007199254740992. The whole text must be used up, so "12.5" stops at the point and goes on to
  // the double path.
  if (const auto parsed = std::from_chars(begin, end, whole);
      parsed.ec == std::errc{} && parsed.ptr == end) {
    return whole;
  }
  double number = 0;
  const auto parsed = std::from_chars(begin, end, number);
  // Leftover characters, as in "12abc", are an error, while "12.5" is accepted and becomes 13, and
  // "1e3" becomes 1000.
  if (parsed.ptr != end || parsed.ec == std::errc::invalid_argument) {
    throw MappingError("Text is not a number.");
  }
  // A number too large for a double, such as "1e999", is passed on as infinity, so that it is
  // reported as out of range and not as malformed.
  return roundToInteger(parsed.ec == std::errc{} ? number
                                                 : std::numeric_limits<double>::infinity());
}

}  // namespace

std::string textForm(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::int64:
      return std::to_string(value.get_int64());
    case json::kind::uint64:
      return std::to_string(value.get_uint64());
    case json::kind::double_:
      return textOfDouble(value.get_double());
    case json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case json::kind::null:
      return "null";
    case json::kind::object:
    case json::kind::array:
      break;
  }
  // Objects and arrays become their JSON text, so no kind of value is refused as text: [1,2] is
  // read as "[1,2]".
  return json::serialize(value);
}

std::string decodeText(const json::value& value) {
  return textForm(value);
}

std::int64_t decodeInteger(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64:
      // Compared as unsigned before the cast, which would otherwise turn a value above the int64
      // maximum into a negative number.
      if (value.get_uint64() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw MappingError("Number is outside the 64-bit integer range.");
      }
      return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_:
      return roundToInteger(value.get_double());
    case json::kind::string:
      return integerFromText(value.get_string());
    default:
      throw MappingError("Value is not a number.");
  }
}

bool decodeBoolean(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      return value.get_double() != 0.0;
    case json::kind::string:
      // Exact match only: the texts "TRUE" and "1" are false, although the number 1 is true.
      return value.get_string() == "true";
    default:
      return false;  // no object, array or null has the text form "true"
  }
}

std::vector<std::uint8_t> decodeBytes(const json::value& value) {
  const json::array* array = value.if_array();
  if (array == nullptr) throw MappingError("Expected a JSON array.");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array->size());
  for (const json::value& element : *array) {
    // Elements follow the lenient integer rules, so "7" is 7 and 254.6 is 255. The range is
    // checked after rounding, so 255.5 becomes 256 and is refused.
    const std::int64_t byte = decodeInteger(element);
    if (byte < 0 || byte > std::numeric_limits<std::uint8_t>::max()) {
      throw MappingError("Byte value is outside 0 to 255.");
    }
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

std::string handleText(std::string_view name, const void* address) {
  // Two hexadecimal digits per byte hold any address. to_chars writes no terminator, so the length
  // comes from end; a null address gives "@0x0" after the name.
  std::array<char, 2 * sizeof(void*)> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(),
                                          reinterpret_cast<std::uintptr_t>(address), 16);
  std::string text(name);
  text.append("@0x").append(digits.data(), error == std::errc{} ? end : digits.data());
  return text;
}

json::value parseJsonObject(std::string_view text, json::storage_ptr storage) {
  boost::system::error_code error;
  // This overload reports syntax errors through the error code, which lets the next line turn them
  // into a MappingError. The parsed value allocates from the given storage.
  json::value value = json::parse(text, error, std::move(storage));
  if (error) throw MappingError("Malformed JSON: " + error.message());
  if (!value.is_object()) throw MappingError("Expected a JSON object.");
  return value;
}

}  // namespace skiffline::detail
