#pragma once
// The model's "params" as real PostgreSQL parameters: each JSON value written in the binary wire format of
// the type the server inferred for its placeholder, never spliced into SQL text. Values are never wrapped or
// clamped into another value: what does not fit fails with a text.
//
// Thread-safe: pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

// A placeholder's type as the server reports it; the name and schema are looked up only for types outside
// the built-in table (for the refusal text).
struct PgType {
    std::uint32_t oid = 0;
    std::string name;    // e.g. "_int4" for int4[]
    std::string schema;  // e.g. "pg_catalog"
};

// Whether the conversion knows the type by its oid alone.
bool pg_type_known(std::uint32_t oid);

// A JSON text's own characters; any other value's compact JSON text.
std::string json_text(const Json& value);
// A whole number. One beyond the 64-bit range is marked as above or below it, so that the caller's range
// check refuses it rather than clamping it.
struct WholeNumber {
    std::int64_t value = 0;
    int beyond = 0;  // 1 above the 64-bit range, -1 below, 0 within
};
std::expected<WholeNumber, std::string> json_whole_number(const Json& value);
std::expected<double, std::string> json_number(const Json& value);

// The numeric's binary form, or "`{}` is not a number." (or a too-large text) for the text.
std::expected<std::string, std::string> postgres_numeric(std::string_view text);

// The value's binary form for the type; none for SQL NULL; or the error text.
std::expected<std::optional<std::string>, std::string> arg_to_sql(const Json& value, const PgType& type);

}  // namespace brelin
