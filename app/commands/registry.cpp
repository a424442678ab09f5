/*
 * Turns the JSON arguments of a command call into native values and checks the list of registered
 * commands. Scalar readers fetch a value through `raw`, test its JSON type and return either the
 * value or an error text naming the key and the command. Integer readers also check the range, and
 * the list readers share one loop that reports the first bad item. Required readers look for the
 * key before reading, because `raw` gives null both for a missing key and for an explicit null.
 * The registry check walks the entries against the command table and stops at the first problem.
 */
#include "app/commands/registry.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "base/try.hpp"

namespace brelin {

// An empty text stays an empty JSON string; only an absent one becomes null.
OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}
namespace {

// One shared null value, so that `raw` can return a reference even when there is nothing to refer
// to.
const Json& null_json() {
    static const Json null_value;
    return null_value;
}

// Folds only A to Z by hand, so the result does not depend on the locale and other bytes must
// match exactly: "X-Token" equals "x-token".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads an unsigned integer of at most `max`; `width` names the type in the error ("u32", "u64").
std::expected<std::uint64_t, std::string> read_unsigned(const CommandCall& call, std::string_view key,
                                                        const Json& value, std::uint64_t max,
                                                        std::string_view width) {
    // This test has to come before `is_number_integer`, which is true for unsigned numbers as
    // well.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // Matters for u32, where 4294967296 is refused; with the u64 maximum the comparison can
        // never be true.
        if (number > max)
            return std::unexpected(call.invalid_arg(
                key, fmt::format("invalid value: integer `{}`, expected {}", number, width)));
        return number;
    }
    if (value.is_number_integer())  // a negative integer
        return std::unexpected(call.invalid_arg(
            key, fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), width)));
    // Fractional numbers end here too, even whole ones such as 3.0, because JSON keeps them as
    // floating point.
    return std::unexpected(call.invalid_arg(key, invalid_type(value, width)));
}

}  // namespace

std::string CommandCall::missing_key(std::string_view key) const {
    return fmt::format("command {} missing required key {}", name, key);
}

// With -1 for `window`, `optional_u64` in `open_from_cache` fails with "invalid args `window` for
// command `open_from_cache`: invalid value: integer `-1`, expected u64".
std::string CommandCall::invalid_arg(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

// The reference points into `args` or to the shared null, so it must not outlive the call or a
// change to its arguments.
const Json& CommandCall::raw(std::string_view key) const {
    if (!args.is_object()) return null_json();
    auto it = args.find(key);
    return it == args.end() ? null_json() : *it;
}

// A missing key and a null value fail differently: the first gives the missing-key text, the
// second reaches the type test and is reported as a wrong type.
std::expected<std::string, std::string> CommandCall::text(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    const Json& value = raw(key);
    if (!value.is_string()) return std::unexpected(invalid_arg(key, invalid_type(value, "a string")));
    return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandCall::optional_text(
    std::string_view key) const {
    const Json& value = raw(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return std::unexpected(invalid_arg(key, invalid_type(value, "a string")));
    return value.get<std::string>();
}

std::expected<bool, std::string> CommandCall::boolean(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    const Json& value = raw(key);
    if (!value.is_boolean()) return std::unexpected(invalid_arg(key, invalid_type(value, "a boolean")));
    return value.get<bool>();
}

std::expected<std::optional<bool>, std::string> CommandCall::optional_boolean(std::string_view key) const {
    const Json& value = raw(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_boolean()) return std::unexpected(invalid_arg(key, invalid_type(value, "a boolean")));
    return value.get<bool>();
}

std::expected<std::uint32_t, std::string> CommandCall::u32(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    auto value = TRY(read_unsigned(*this, key, raw(key), std::numeric_limits<std::uint32_t>::max(), "u32"));
    // The cast loses nothing, since `read_unsigned` has already refused values above 4294967295.
    return static_cast<std::uint32_t>(value);
}

std::expected<std::uint64_t, std::string> CommandCall::u64(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    return read_unsigned(*this, key, raw(key), std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::expected<std::optional<std::uint64_t>, std::string> CommandCall::optional_u64(
    std::string_view key) const {
    const Json& value = raw(key);
    if (value.is_null()) return std::nullopt;
    auto number = TRY(read_unsigned(*this, key, value, std::numeric_limits<std::uint64_t>::max(), "u64"));
    return number;
}

std::expected<std::int64_t, std::string> CommandCall::i64(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    auto value = TRY(optional_i64(key));
    // The key is present at this point, so no value means an explicit null, which a required
    // argument reports as a wrong type.
    if (!value) return std::unexpected(invalid_arg(key, invalid_type(raw(key), "i64")));
    return *value;
}

std::expected<std::optional<std::int64_t>, std::string> CommandCall::optional_i64(
    std::string_view key) const {
    const Json& value = raw(key);
    if (value.is_null()) return std::nullopt;
    // Parsed non-negative integers are stored as unsigned, so the upper bound is tested before the
    // cast: 9223372036854775807 is accepted and 9223372036854775808 is refused.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(
                invalid_arg(key, fmt::format("invalid value: integer `{}`, expected i64", number)));
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::unexpected(invalid_arg(key, invalid_type(value, "i64")));
}

namespace {

// Reads every item of a sequence with `item_reader` (which gives the item's value or the reason it is not
// one); an absent or null value is an empty list.
template <typename T, typename Reader>
std::expected<std::vector<T>, std::string> read_list(const CommandCall& call, std::string_view key,
                                                     Reader item_reader) {
    const Json& value = call.raw(key);
    std::vector<T> items;
    if (value.is_null()) return items;
    if (!value.is_array()) return std::unexpected(call.invalid_arg(key, invalid_type(value, "a sequence")));
    items.reserve(value.size());
    for (const Json& item : value) {
        std::expected<T, std::string> read = item_reader(item);
        // The first bad item ends the read and the items gathered so far are dropped. The error
        // names the key of the list, not the position of the item.
        if (!read) return std::unexpected(call.invalid_arg(key, read.error()));
        items.push_back(std::move(*read));
    }
    return items;
}

std::expected<std::string, std::string> text_item(const Json& item) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    return item.get<std::string>();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> CommandCall::texts(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    // Null must be caught before delegating, because `optional_texts` would turn it into an empty
    // list. An empty array is still accepted.
    if (raw(key).is_null()) return std::unexpected(invalid_arg(key, invalid_type(raw(key), "a sequence")));
    return optional_texts(key);
}

std::expected<std::vector<std::string>, std::string> CommandCall::optional_texts(std::string_view key) const {
    return read_list<std::string>(*this, key, text_item);
}

std::expected<std::vector<std::uint64_t>, std::string> CommandCall::u64s(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    if (raw(key).is_null()) return std::unexpected(invalid_arg(key, invalid_type(raw(key), "a sequence")));
    // The item reader returns the bare reason, as `read_list` adds the key and command; going
    // through `read_unsigned` would put that prefix in twice.
    return read_list<std::uint64_t>(*this, key, [](const Json& item) -> std::expected<std::uint64_t, std::string> {
        if (item.is_number_unsigned()) return item.get<std::uint64_t>();
        if (item.is_number_integer())
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", item.get<std::int64_t>()));
        return std::unexpected(invalid_type(item, "u64"));
    });
}

std::expected<std::vector<std::int64_t>, std::string> CommandCall::optional_i64s(std::string_view key) const {
    return read_list<std::int64_t>(*this, key, [](const Json& item) -> std::expected<std::int64_t, std::string> {
        if (item.is_number_unsigned()) {
            auto number = item.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", number));
            return static_cast<std::int64_t>(number);
        }
        if (item.is_number_integer()) return item.get<std::int64_t>();
        return std::unexpected(invalid_type(item, "i64"));
    });
}

// Takes integers as well as fractions, so 3 is read as 3.0; integers beyond 2^53 may be rounded.
std::expected<double, std::string> CommandCall::f64(std::string_view key) const {
    if (!args.contains(key)) return std::unexpected(missing_key(key));
    const Json& value = raw(key);
    if (!value.is_number()) return std::unexpected(invalid_arg(key, invalid_type(value, "f64")));
    return value.get<double>();
}

std::expected<std::optional<double>, std::string> CommandCall::optional_f64(std::string_view key) const {
    const Json& value = raw(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) return std::unexpected(invalid_arg(key, invalid_type(value, "f64")));
    return value.get<double>();
}

// The first matching header wins. The view points into this call's `headers`, so it is valid only
// while they stay unchanged.
std::optional<std::string_view> CommandCall::header(std::string_view header_name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_ascii_case(key, header_name)) return std::string_view(value);
    return std::nullopt;
}

// Run it before `take`, which empties the registry: with no entries the check succeeds. Table rows
// without an entry are not reported.
std::expected<void, std::string> CommandRegistry::check() const {
    std::set<std::string_view> seen;
    for (const CommandEntry& entry : entries_) {
        const CommandInfo* known = find_command(entry.name);
        if (known == nullptr)
            return std::unexpected(fmt::format("`{}` is not a command of Brelin", entry.name));
        // `insert` gives false in `second` when the name is already in the set, which is how a
        // repeated name shows.
        if (!seen.insert(entry.name).second)
            return std::unexpected(fmt::format("the command `{}` is registered twice", entry.name));
        // An empty `std::function` converts to false, so the sum counts the handlers that are set.
        // An entry added with an empty function gives 0 and is refused.
        const int handlers = static_cast<int>(static_cast<bool>(entry.handler)) +
                             static_cast<bool>(entry.deferred) + static_cast<bool>(entry.written);
        if (handlers != 1)
            return std::unexpected(fmt::format("the command `{}` needs exactly one handler", entry.name));
        // `known` can be read here because names outside the table have already returned.
        if (entry.deferred && known->run == CommandRun::Sequence)
            return std::unexpected(
                fmt::format("the command `{}` answers later, so it must not run in sequence", entry.name));
    }
    return {};
}

}  // namespace brelin
