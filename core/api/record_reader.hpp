#pragma once
// The reading rules shared by every record that crosses to and from a Brelin server: keys matched exactly,
// unknown keys skipped, a required key missing named in the record's own order, optional keys absent or
// null, defaulted keys absent only, and the positional form (an array of the values in field order). The
// error texts are the ones the server and the page quote: "missing field `id`", "invalid length 15,
// expected struct VFile with 16 elements", "invalid type: null, expected a string".
//
// Duplicate keys never reach a reader: the strict parser of core/json refuses them first ("duplicate field
// `id`").
//
//   RecordReader r(value, "Folder", {"name", "path"});
//   Folder f;
//   r.required(0, f.name, read_text);
//   r.required(1, f.path, read_text);
//   return r.finish(std::move(f));

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace brelin::api {

// Plain values. Integers refuse fractions and exponents (1.0 included); an integer out of range fails with
// "invalid value: integer `…`, expected i64" (or u32, u64, usize).
std::expected<std::string, std::string> read_text(const Json& value);
std::expected<std::int64_t, std::string> read_i64(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
// An unsigned machine word ("count" on the wire).
std::expected<std::uint64_t, std::string> read_count(const Json& value);
std::expected<std::uint32_t, std::string> read_u32(const Json& value);
std::expected<bool, std::string> read_bool(const Json& value);
// Any JSON number, to the nearest 32-bit float.
std::expected<float, std::string> read_f32(const Json& value);
std::expected<double, std::string> read_f64(const Json& value);
// Any JSON value, kept as it is.
std::expected<Json, std::string> read_any(const Json& value);

// A JSON array whose every element reads with `element`.
template <typename Reader>
auto read_list(const Json& value, Reader element)
    -> std::expected<std::vector<typename decltype(element(value))::value_type>, std::string> {
    using T = typename decltype(element(value))::value_type;
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

// A fixed-length array of `size` values: fewer fail with "invalid length n, expected a tuple of size m",
// more with "invalid length n, expected fewer elements in array".
std::optional<std::string> check_tuple(const Json& value, std::size_t size);

// Reads one record's fields by index into its key list. Each field call notes the first failure; `finish`
// reports a wrong type before a missing key, as a reader that goes through the whole object first would.
class RecordReader {
  public:
    // `value` must be an object, or an array of at most keys.size() values (unless `positional` is false).
    RecordReader(const Json& value, std::string_view record, std::initializer_list<std::string_view> keys,
                 bool positional = true);

    // The value at field `i`, or null when absent.
    const Json* slot(std::size_t i) const { return i < slots_.size() ? slots_[i] : nullptr; }

    template <typename T, typename Reader>
    void required(std::size_t i, T& out, Reader read) {
        const Json* v = slot(i);
        if (v == nullptr) return note_missing(i);
        take(v, out, read);
    }
    // Absent or null: none. In the positional form a value cut off the end is missing, as a required one.
    template <typename T, typename Reader>
    void optional(std::size_t i, std::optional<T>& out, Reader read) {
        if (positional_ && i >= length_) return note_missing(i);
        optional_or_none(i, out, read);
    }
    // As `optional`, but a positional value cut off the end is none too.
    template <typename T, typename Reader>
    void optional_or_none(std::size_t i, std::optional<T>& out, Reader read) {
        const Json* v = slot(i);
        if (v == nullptr || v->is_null()) return;
        T value{};
        take(v, value, read);
        out = std::move(value);
    }
    // Absent: `out` keeps its default; null is a wrong type.
    template <typename T, typename Reader>
    void defaulted(std::size_t i, T& out, Reader read) {
        const Json* v = slot(i);
        if (v == nullptr) return;
        take(v, out, read);
    }

    // A failure found outside the field calls (a value out of its allowed set).
    void fail(std::string text) {
        if (!type_error_) type_error_ = std::move(text);
    }

    template <typename T>
    std::expected<T, std::string> finish(T record) {
        if (auto error = error_text()) return std::unexpected(std::move(*error));
        return record;
    }
    std::optional<std::string> error_text() const;

  private:
    template <typename T, typename Reader>
    void take(const Json* v, T& out, Reader read) {
        if (type_error_) return;
        auto got = read(*v);
        if (!got) {
            type_error_ = std::move(got.error());
            return;
        }
        out = std::move(*got);
    }
    void note_missing(std::size_t i);

    std::string record_;
    std::vector<std::string_view> keys_;
    std::vector<const Json*> slots_;
    bool positional_ = false;
    std::size_t length_ = 0;
    std::optional<std::string> shape_error_;
    std::optional<std::string> type_error_;
    std::optional<std::size_t> first_missing_;
};

// Parses `text` and reads it with `reader` (a function of `const Json&`).
template <typename Reader>
auto read_from_text(std::string_view text, Reader reader) -> decltype(reader(std::declval<const Json&>())) {
    auto value = parse_json(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return reader(*value);
}

}  // namespace brelin::api
