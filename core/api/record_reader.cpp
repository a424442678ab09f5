/*
 * Turns parsed JSON into typed values, or into one error text. The free readers each check a
 * single value and are handed to `RecordReader` as its field readers. Its constructor finds the
 * value for each key, the field calls in the header convert them and note failures, and
 * `error_text` picks the one to report. The slots point into the JSON value, which must outlive
 * the reader, as must the key texts.
 */
#include "core/api/record_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace brelin::api {
namespace {

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

// An unsigned integer up to `max`, named `what` in the error texts.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& value, std::uint64_t max,
                                                        std::string_view what) {
    // The parser stores 5 as unsigned, -5 as signed and 5.0 as a float. For u32, 4294967296 and -1
    // are therefore invalid values, and 5.0 is an invalid type.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return std::unexpected(invalid_value(value, what));
        return n;
    }
    if (value.is_number_integer()) return std::unexpected(invalid_value(value, what));  // negative
    return std::unexpected(invalid_type(value, what));
}

}  // namespace

std::expected<std::string, std::string> read_text(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<std::int64_t, std::string> read_i64(const Json& value) {
    // Unsigned is tested first because `is_number_integer` is true for it as well. Without the
    // range check 9223372036854775808 would wrap to a negative number.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(value, "i64"));
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::expected<std::uint64_t, std::string> read_count(const Json& value) {
    // The limit follows the platform: with a 32-bit `size_t`, 4294967296 is refused.
    return read_unsigned(value, std::numeric_limits<std::size_t>::max(), "usize");
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
    auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
}

std::expected<bool, std::string> read_bool(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<float, std::string> read_f32(const Json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
    return static_cast<float>(value.get<double>());
}

std::expected<double, std::string> read_f64(const Json& value) {
    // Integers pass too, so a rating sent as 4 reads as 4.0.
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

// Never fails; the `expected` is there so that it fits wherever a field reader is taken.
std::expected<Json, std::string> read_any(const Json& value) {
    return value;
}

// Gives the error text, or none when the length fits and the indexes 0 to size - 1 can be used.
std::optional<std::string> check_tuple(const Json& value, std::size_t size) {
    if (!value.is_array()) return invalid_type(value, fmt::format("a tuple of size {}", size));
    if (value.size() < size)
        return fmt::format("invalid length {}, expected a tuple of size {}", value.size(), size);
    if (value.size() > size)
        return fmt::format("invalid length {}, expected fewer elements in array", value.size());
    return std::nullopt;
}

// A wrong shape is only noted here. The slots then stay null, and the field calls can still be
// made without harm until `finish` reports it.
RecordReader::RecordReader(const Json& value, std::string_view record,
                           std::initializer_list<std::string_view> keys, bool positional)
    : record_(record), keys_(keys), slots_(keys.size(), nullptr) {
    if (value.is_object()) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            auto it = value.find(keys_[i]);
            // A key with the value null gets a pointer to that null, while an absent key keeps a
            // null pointer; `defaulted` relies on the difference.
            if (it != value.end()) slots_[i] = &*it;
        }
        return;
    }
    if (value.is_array() && positional) {
        positional_ = true;
        length_ = value.size();
        if (length_ > keys_.size()) {
            shape_error_ = fmt::format("invalid length {}, expected fewer elements in array", length_);
            return;
        }
        // A shorter array leaves the last slots null. That is an error only if a field call there
        // notes it as missing, which `defaulted` does not.
        for (std::size_t i = 0; i < length_; ++i) slots_[i] = &value[i];
        return;
    }
    shape_error_ = invalid_type(value, "struct " + record_);
}

void RecordReader::note_missing(std::size_t i) {
    // The lowest index wins, so the order of the field calls does not matter: missing 3 and then 1
    // names key 1.
    if (!first_missing_ || i < *first_missing_) first_missing_ = i;
}

std::optional<std::string> RecordReader::error_text() const {
    // Shape comes first, since it leaves every slot empty and would otherwise show up as a missing
    // key. A wrong type comes next: {"name": 5} for the keys name and path reports the type, not
    // the missing path.
    if (shape_error_) return shape_error_;
    if (type_error_) return type_error_;
    if (!first_missing_) return std::nullopt;
    // Values in an array have no keys to name, so the length is reported instead.
    if (positional_)
        return fmt::format("invalid length {}, expected struct {} with {} elements", length_, record_,
                           keys_.size());
    return missing_field(keys_[*first_missing_]);
}

}  // namespace brelin::api
