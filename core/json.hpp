#pragma once
// The one JSON reader and writer of the program, on nlohmann/json.
//
// Reading is strict: a byte-order mark, a duplicate key, trailing characters (a raw NUL too), nesting deeper
// than kMaxJsonDepth or bad UTF-8 fail with a text in
// the same words the rest of the program quotes ("duplicate field `name`", "missing field `name`",
// "invalid type: integer `5`, expected a string"). Writing never throws: invalid UTF-8 in a string is
// replaced by U+FFFD.
//
// Records with a fixed field order are built as `OrderedJson`; objects built at run time use `Json`, whose
// keys come out in ascending byte order.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects may nest this deep, no deeper: copying, comparing and writing a value recurse once per
// level, so a value from outside must never be deeper than the stack can take.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Where the bracket that opens nesting level `limit + 1` stands, or text.size() when the text nests no deeper
// than `limit`. For readers that bound depth tighter than kMaxJsonDepth before parsing.
std::size_t json_nesting_offset(std::string_view text, std::size_t limit);

// Parses one JSON value; white space may surround it, nothing else may.
std::expected<Json, std::string> parse_json(std::string_view text);
std::expected<OrderedJson, std::string> parse_json_ordered(std::string_view text);

// parse_json for readers that treat a value nested too deep apart from other bad input (a stream reader
// ignores an event that is not JSON but fails its call on one nested too deep).
struct JsonError {
    std::string text;
    bool too_deep = false;
};
std::expected<Json, JsonError> read_json(std::string_view text);

// Compact text ("{"a":1}"), as sent on the wire and stored in the library.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);
// Indented with two spaces, for files a person may open.
std::string to_json_pretty(const Json& value);
std::string to_json_pretty(const OrderedJson& value);

// Error texts of record readers.
std::string missing_field(std::string_view key);    // "missing field `key`"
std::string duplicate_field(std::string_view key);  // "duplicate field `key`"
// "invalid type: integer `5`, expected a string"; `expected` is the phrase after "expected ".
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_type(const OrderedJson& value, std::string_view expected);
// How a value is named in those texts: "integer `5`", "string \"x\"", "boolean `true`", "null",
// "floating point `1.5`", "sequence", "map".
std::string describe_value(const Json& value);

// Typed field access for record readers. A missing key gives `missing_field`; a value of another type gives
// `invalid_type`. The `optional_*` forms treat a missing key and null as none.
std::expected<std::string, std::string> get_string(const Json& object, std::string_view key);
std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key);
std::expected<double, std::string> get_f64(const Json& object, std::string_view key);
std::expected<bool, std::string> get_bool(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object,
                                                                     std::string_view key);
std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, std::string_view key);

}  // namespace brelin
