// JSON as the rest of the system writes and reads it. Values are nlohmann's: Json for maps (keys
// come out sorted), OrderedJson for records (fields come out in the order they were set). The
// text is our own so that it matches what Go's encoding/json produces byte for byte, and reading
// never throws, whatever the input.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvo::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class J>
concept JsonValue = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

struct JsonStyle {
  int indent = -1;          // -1: compact; n >= 0: one line per element, n spaces per level
  bool escapeHTML = false;  // write <, > and & as \u003c \u003e \u0026
};

// The text of a value, without a trailing newline. Strings: \" \\ \b \f \n \r \t by letter, other
// control characters as \u00XX, U+2028 and U+2029 always escaped, each invalid UTF-8 byte as
// \ufffd. Numbers: integers as they are; doubles in the shortest form that reads back the same,
// in exponent form below 1e-6 and from 1e21 on ("1e+21", "1e-7"); NaN and infinities as null.
std::string toJSON(const Json& value, const JsonStyle& style = {});
std::string toJSON(const OrderedJson& value, const JsonStyle& style = {});

// One whole JSON text; anything but blanks after the value is an error. Invalid UTF-8 and broken
// surrogate escapes inside strings read as U+FFFD. Errors read like Go's: "unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", and nesting deeper than 10000
// is refused before it can exhaust the stack.
Result<Json> parseJSON(std::string_view text);
Result<OrderedJson> parseOrderedJSON(std::string_view text);
// The first value in text; whatever follows it is left alone (a stream reader's view).
Result<Json> parseFirstJSON(std::string_view text);

// Typed fields of a record. An absent key or null gives the type's zero value, as Go leaves a
// field alone then; a value of another type is an error such as
// "json: cannot unmarshal number into field name of type string". Keys match exactly first and
// then regardless of ASCII case, as Go's decoder matches field names.
template <JsonValue J>
Result<std::string> getString(const J& record, std::string_view key);
// Integers only: 1.5, 1e3 or a number past the 64-bit range is an error, as for a Go int64.
template <JsonValue J>
Result<std::int64_t> getInt64(const J& record, std::string_view key);
template <JsonValue J>
Result<bool> getBool(const J& record, std::string_view key);
// An array of strings; null elements read as "".
template <JsonValue J>
Result<std::vector<std::string>> getStringList(const J& record, std::string_view key);
// A nested object or array, or nullptr when the key is absent or null.
template <JsonValue J>
Result<const J*> getObject(const J& record, std::string_view key);
template <JsonValue J>
Result<const J*> getArray(const J& record, std::string_view key);

}  // namespace tolvo::base
