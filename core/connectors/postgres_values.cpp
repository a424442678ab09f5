/*
 * Turns a JSON argument into the bytes PostgreSQL expects for one binary statement parameter. The
 * entry point is arg_to_sql, which switches on the parameter's type id and hands the value to a
 * reader: JSON numbers and strings go through json_whole_number or json_number, dates, times and
 * UUIDs through cursor-style text readers, decimals through postgres_numeric. Integers, including
 * the bit patterns of floats and the counts used for dates and times, are then written high byte
 * first by put_be. Bad input comes back as a message in the unexpected side, not as an exception
 * raised here. No mutable state is shared between calls.
 */
#include "core/connectors/postgres_values.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/unicode.hpp"

namespace brelin {

namespace {

namespace oid {
// PostgreSQL's ids for built-in types, fixed in its catalog and so usable as constants. A type
// created inside a database gets its id there, matches none of these and ends in the default
// branch of arg_to_sql.
constexpr std::uint32_t kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
                        kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
                        kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700,
                        kUuid = 2950, kJsonb = 3802;
}

// 86,400 seconds times 1,000,000. As a 64-bit constant it also keeps products with a day count in
// 64 bits.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Appends an integer in network byte order, highest byte first, whatever the host's own order. The
// width sent is the width of T, so callers cast to the exact size the server expects: an int16_t
// of -2 appends FF FE.
template <typename T>
void put_be(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form brings in zeros instead of copies of the sign bit.
    auto bits = static_cast<U>(value);
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
        out += static_cast<char>((bits >> shift) & 0xFF);
}

// Floats are passed in as their bit pattern in an unsigned integer of the same size, since put_be
// works on integers only.
std::string be_of(std::integral auto value) {
    std::string out;
    put_be(out, value);
    return out;
}

// True for empty text as well, so a caller that needs at least one digit has to test for that
// separately.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Narrows a JSON value to a column's range before the caller casts it, so the cast can't wrap:
// 40000 for an int2 is reported as too large instead of turning negative.
std::expected<std::int64_t, std::string> whole_in(const Json& value, std::int64_t low, std::int64_t high) {
    auto number = json_whole_number(value);
    if (!number) return std::unexpected(std::move(number.error()));
    // The beyond flag has to be tested along with the value: a number outside 64 bits arrives with
    // value 0, which would pass the range test by itself.
    if (number->beyond > 0 || number->value > high)
        return std::unexpected(std::string("number too large to fit in target type"));
    if (number->beyond < 0 || number->value < low)
        return std::unexpected(std::string("number too small to fit in target type"));
    return number->value;
}

// Digits of exactly `count` characters from `text` at `at`, moving past them.
std::optional<int> read_digits(std::string_view text, std::size_t& at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The position moves only once every digit has been accepted; a failed read leaves it where it
    // was.
    at += count;
    return value;
}

// "YYYY-MM-DD" at the start of `text` as days since 1970, moving `at` past it.
std::optional<date::sys_days> read_date(std::string_view text, std::size_t& at) {
    // On failure the position may already be past the year or month, so callers must not go on
    // reading from it.
    auto year = read_digits(text, at, 4);
    if (!year || at >= text.size() || text[at++] != '-') return std::nullopt;
    auto month = read_digits(text, at, 2);
    if (!month || at >= text.size() || text[at++] != '-') return std::nullopt;
    auto day = read_digits(text, at, 2);
    if (!day) return std::nullopt;
    const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                   date::day(static_cast<unsigned>(*day))};
    // Catches days that have the right shape but don't exist, such as 2023-02-29 or month 13,
    // before the conversion to a day count.
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days(ymd);
}

// "HH:MM" or "HH:MM:SS" with an optional fraction, as microseconds since midnight; `seconds` says whether
// the seconds are required. A second of 60 is the leap second, read as 59.
std::optional<std::int64_t> read_time(std::string_view text, std::size_t& at, bool seconds) {
    auto hour = read_digits(text, at, 2);
    if (!hour || *hour > 23 || at >= text.size() || text[at++] != ':') return std::nullopt;
    auto minute = read_digits(text, at, 2);
    if (!minute || *minute > 59) return std::nullopt;
    std::int64_t micros = (static_cast<std::int64_t>(*hour) * 60 + *minute) * 60'000'000;
    // Without seconds the reader stops right after the minutes and ignores what follows, so the
    // caller has to check that the text ends there.
    if (!seconds) return micros;
    if (at >= text.size() || text[at++] != ':') return std::nullopt;
    auto second = read_digits(text, at, 2);
    if (!second || *second > 60) return std::nullopt;
    // Only the whole second is lowered, and a fraction is still added: 23:59:60.5 becomes
    // 23:59:59.5.
    micros += static_cast<std::int64_t>(*second == 60 ? 59 : *second) * 1'000'000;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t digits = 0;
        std::int64_t fraction = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the sixth are counted and skipped, so they are cut off, not rounded:
            // .1234567 gives 123456 microseconds.
            if (digits < 6) fraction = fraction * 10 + (text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to microseconds: .25 is read as 25 with two digits, then
        // multiplied by ten four times to give 250000.
        for (std::size_t i = digits; i < 6; ++i) fraction *= 10;
        micros += fraction;
    }
    return micros;
}

// Microseconds since 1970-01-01 UTC, by the forms a timestamp parameter may take.
std::optional<std::int64_t> read_timestamp(std::string_view text) {
    std::size_t at = 0;
    auto day = read_date(text, at);
    if (!day) return std::nullopt;
    // The day count is widened to 64 bits before the multiplication, as the product for
    // present-day dates is far beyond 32 bits.
    const std::int64_t day_micros =
        static_cast<std::int64_t>(day->time_since_epoch().count()) * kMicrosPerDay;
    if (at == text.size()) return day_micros;  // a date alone is midnight
    const char separator = text[at++];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    // With seconds (and a zone, or none) ...
    std::size_t with_seconds = at;
    // Works on a copy of the position, because a failed attempt may have moved it and the short
    // form below has to start again from the same place.
    if (auto time = read_time(text, with_seconds, true)) {
        std::int64_t value = day_micros + *time;
        // A text without a zone is taken as UTC. With a lowercase t the zone is required, so
        // 2024-05-01t10:00:00 is refused while the same text with Z at the end is accepted.
        if (with_seconds == text.size()) return separator == 't' ? std::nullopt : std::optional(value);
        const char zone = text[with_seconds];
        if ((zone == 'Z' || zone == 'z') && with_seconds + 1 == text.size()) return value;
        if (zone == '+' || zone == '-') {
            std::size_t z = with_seconds + 1;
            auto hours = read_digits(text, z, 2);
            if (!hours || z >= text.size() || text[z++] != ':') return std::nullopt;
            auto minutes = read_digits(text, z, 2);
            if (!minutes || z != text.size() || *hours > 23 || *minutes > 59) return std::nullopt;
            const std::int64_t offset = (static_cast<std::int64_t>(*hours) * 60 + *minutes) * 60'000'000;
            // A plus offset means the local clock is ahead of UTC, so it is subtracted:
            // 12:00:00+02:00 is stored as 10:00:00 UTC.
            return zone == '+' ? value - offset : value + offset;
        }
        return std::nullopt;
    }
    // ... or "YYYY-MM-DDTHH:MM".
    if (separator != 'T') return std::nullopt;
    // Reached for a text like 2024-05-01T10:30, where the first attempt failed for lack of
    // seconds. This form takes neither a zone nor another separator than a capital T.
    std::size_t short_form = at;
    auto time = read_time(text, short_form, false);
    if (!time || short_form != text.size()) return std::nullopt;
    return day_micros + *time;
}

// Returns the 16 raw bytes in the order they are written. Accepts 32 plain hex digits or the
// dashed form of 36 characters, either way with an optional urn:uuid: prefix in any letter case;
// braces are accepted around the dashed form.
std::optional<std::string> read_uuid(std::string_view text) {
    std::string_view rest = text;
    if (rest.size() >= 9) {
        std::string prefix(rest.substr(0, 9));
        for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "urn:uuid:") rest.remove_prefix(9);
    }
    if (rest.size() == 38 && rest.front() == '{' && rest.back() == '}') rest = rest.substr(1, 36);
    std::string hex;
    if (rest.size() == 32) {
        hex = rest;
    } else if (rest.size() == 36) {
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing dash at one of the four places and a dash anywhere else, so
            // exactly 32 characters are left in hex.
            if (dash != (rest[i] == '-')) return std::nullopt;
            if (!dash) hex += rest[i];
        }
    } else {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < 32; i += 2) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // The end has to be checked too, because from_chars stops quietly at the first character
        // that isn't hex: 1g would otherwise pass as 1.
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// The schema is left out of the name for built-in and public types. A type mood in schema app
// gives the hint $1::text::app.mood, which can be used in the statement as it stands.
std::string unsupported_type(const PgType& type) {
    const std::string name = (type.schema.empty() || type.schema == "pg_catalog" || type.schema == "public")
                                 ? type.name
                                 : fmt::format("{}.{}", type.schema, type.name);
    return fmt::format(
        "The placeholder has type {}, which can't be filled directly. Pass it as text and cast in SQL, for "
        "example $1::text::{}.",
        name, name);
}

}  // namespace

// Has to list the same ids as the switch in arg_to_sql. An id added only here would be reported as
// known and still be refused when a value is converted.
bool pg_type_known(std::uint32_t type) {
    switch (type) {
        case oid::kBool:
        case oid::kName:
        case oid::kInt8:
        case oid::kInt2:
        case oid::kInt4:
        case oid::kText:
        case oid::kJson:
        case oid::kFloat4:
        case oid::kFloat8:
        case oid::kUnknown:
        case oid::kBpchar:
        case oid::kVarchar:
        case oid::kDate:
        case oid::kTime:
        case oid::kTimestamp:
        case oid::kTimestamptz:
        case oid::kNumeric:
        case oid::kUuid:
        case oid::kJsonb:
            return true;
        default:
            return false;
    }
}

// A string gives its bare content without quotes; other values give their JSON text. Both
// parameters and error messages are built from this.
std::string json_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : to_json_text(value);
}

// Reads a whole number from a JSON number, boolean or string. A number outside the signed 64-bit
// range is not an error here: it returns value 0 with beyond set to 1 or -1, and the caller
// decides. A string outside that range is refused as not a whole number.
std::expected<WholeNumber, std::string> json_whole_number(const Json& value) {
    const auto not_whole = [&value] { return fmt::format("`{}` is not a whole number.", json_text(value)); };
    // Must come before the integer test below, which is also true for unsigned values and would
    // read those above the signed maximum as negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return WholeNumber{0, 1};
        return WholeNumber{static_cast<std::int64_t>(n), 0};
    }
    if (value.is_number_integer()) return WholeNumber{value.get<std::int64_t>(), 0};
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 3.0 passes and 3.5 doesn't. Infinity equals its own truncation, so it needs the separate
        // finite test.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::unexpected(not_whole());
        // Two to the 63rd is exact as a double, while the largest int64 is not. Hence the uneven
        // limits: 2^63 itself is already too large, but -2^63 is the smallest valid value. Casting
        // outside them would be undefined.
        constexpr double kTwo63 = 9223372036854775808.0;
        if (d >= kTwo63) return WholeNumber{0, 1};
        if (d < -kTwo63) return WholeNumber{0, -1};
        return WholeNumber{static_cast<std::int64_t>(d), 0};
    }
    if (value.is_boolean()) return WholeNumber{value.get<bool>() ? 1 : 0, 0};
    if (value.is_string()) {
        std::string_view text = trim_white(value.get_ref<const std::string&>());
        // from_chars doesn't accept a leading plus, so one is removed first.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::int64_t n = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && text.front() != '+' && error == std::errc() && end == text.data() + text.size())
            return WholeNumber{n, 0};
    }
    return std::unexpected(not_whole());
}

// Unlike json_whole_number this takes no booleans. Integers with more than 53 significant bits are
// rounded to the nearest double.
std::expected<double, std::string> json_number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        std::string_view text = trim_white(value.get_ref<const std::string&>());
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        double d = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (!text.empty() && text.front() != '+' && error == std::errc() && end == text.data() + text.size())
            return d;
    }
    return std::unexpected(fmt::format("`{}` is not a number.", json_text(value)));
}

// Builds the binary numeric: four 16-bit fields (digit count, weight, sign, display scale), then
// the base-10000 digits. For 12345.678 the groups are 1, 2345 and 6780, with count 3, weight 1 and
// scale 3.
std::expected<std::string, std::string> postgres_numeric(std::string_view given) {
    const auto not_number = [given] { return fmt::format("`{}` is not a number.", given); };
    std::string_view text = trim_white(given);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string plain;
    if (text.find_first_of("eE") != std::string_view::npos) {
        double d = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
        // The sign was already taken off above, so a second one is refused here; from_chars alone
        // would accept the minus in --1e3.
        if (text.empty() || text.front() == '+' || text.front() == '-' || error != std::errc() ||
            end != text.data() + text.size() || !std::isfinite(d))
            return std::unexpected(not_number());
        // Exponents are written out with twelve decimals, so 1.5e3 becomes 1500.000000000000 with
        // scale 12, and anything finer than the twelfth decimal is rounded away.
        plain = fmt::format("{:.12f}", d);
        text = plain;
    }
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // One side may be empty, as in .5 or 5., but not both. A second point ends up in the fraction
    // and fails the digit test.
    if (!all_digits(whole) || !all_digits(fraction) || (whole.empty() && fraction.empty()))
        return std::unexpected(not_number());
    // Base-10000 digits: the whole part padded on the left, the fraction on the right.
    const std::size_t whole_groups = (whole.size() + 3) / 4;
    // Groups must line up with the decimal point, so the two sides are padded in opposite
    // directions: 12345 and 678 become 0001 2345 6780.
    std::string padded(whole_groups * 4 - whole.size(), '0');
    padded += whole;
    padded += fraction;
    padded.append((4 - fraction.size() % 4) % 4, '0');
    std::vector<std::int32_t> groups;
    groups.reserve(padded.size() / 4);
    for (std::size_t i = 0; i < padded.size(); i += 4)
        groups.push_back((padded[i] - '0') * 1000 + (padded[i + 1] - '0') * 100 + (padded[i + 2] - '0') * 10 +
                         (padded[i + 3] - '0'));
    // Zero groups at either end are not sent; the weight accounts for those dropped in front, and
    // the scale still tells how many decimals to show.
    std::size_t first = 0;
    while (first < groups.size() && groups[first] == 0) ++first;
    std::size_t last = groups.size();
    while (last > first && groups[last - 1] == 0) --last;
    const bool zero = first == last;
    // The weight is the power of 10000 of the first group sent. For 0.00012 the groups are 0, 1
    // and 2000; the first is dropped, giving 1 - 1 - 1 = -1.
    const std::int64_t weight =
        zero ? 0 : static_cast<std::int64_t>(whole_groups) - 1 - static_cast<std::int64_t>(first);
    const std::size_t count = last - first;
    const std::size_t scale = fraction.size();
    // The binary format keeps weight and digit count in 16 bits and the display scale in 14.
    if (weight > std::numeric_limits<std::int16_t>::max() ||
        weight < std::numeric_limits<std::int16_t>::min() ||
        count > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()) || scale > 0x3FFF)
        return std::unexpected(
            fmt::format("`{}` is too large for a numeric parameter.", first_chars(given, 40)));
    std::string out;
    put_be(out, static_cast<std::int16_t>(count));
    put_be(out, static_cast<std::int16_t>(weight));
    // 0x4000 marks a negative number. Zero never carries it, so -0.00 is sent as plain zero with
    // scale 2.
    put_be(out, static_cast<std::uint16_t>(negative && !zero ? 0x4000 : 0));
    put_be(out, static_cast<std::uint16_t>(scale));
    for (std::size_t i = first; i < last; ++i) put_be(out, static_cast<std::int16_t>(groups[i]));
    return out;
}

// Three outcomes: an error message, an empty optional for SQL NULL, or the parameter's bytes.
// Those bytes may contain zeros, so their length has to travel with them.
std::expected<std::optional<std::string>, std::string> arg_to_sql(const Json& value, const PgType& type) {
    // Comes before the switch, so null is accepted for types that can't otherwise be filled.
    if (value.is_null()) return std::optional<std::string>();
    const auto some = [](std::string bytes) { return std::optional<std::string>(std::move(bytes)); };
    switch (type.oid) {
        case oid::kBool: {
            std::optional<bool> flag;
            if (value.is_boolean()) flag = value.get<bool>();
            if (value.is_string()) {
                const auto& text = value.get_ref<const std::string&>();
                // The spellings are matched exactly, without trimming or ignoring case: True is
                // refused.
                if (text == "t" || text == "1" || text == "true") flag = true;
                if (text == "f" || text == "0" || text == "false") flag = false;
            }
            if (value.is_number_integer()) {
                const auto n = value.get<std::int64_t>();
                if (n == 0 || n == 1) flag = n == 1;
            }
            if (!flag) return std::unexpected(fmt::format("`{}` is not true or false.", json_text(value)));
            return some(std::string(1, *flag ? '\1' : '\0'));
        }
        case oid::kInt2: {
            auto n = whole_in(value, std::numeric_limits<std::int16_t>::min(),
                              std::numeric_limits<std::int16_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return some(be_of(static_cast<std::int16_t>(*n)));
        }
        case oid::kInt4: {
            auto n = whole_in(value, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return some(be_of(static_cast<std::int32_t>(*n)));
        }
        case oid::kInt8: {
            auto n = whole_in(value, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max());
            if (!n) return std::unexpected(std::move(n.error()));
            return some(be_of(*n));
        }
        case oid::kFloat4: {
            auto d = json_number(value);
            if (!d) return std::unexpected(std::move(d.error()));
            // Narrowed to float first, because float4 is four bytes; the bit pattern is then sent
            // like an integer.
            return some(be_of(std::bit_cast<std::uint32_t>(static_cast<float>(*d))));
        }
        case oid::kFloat8: {
            auto d = json_number(value);
            if (!d) return std::unexpected(std::move(d.error()));
            return some(be_of(std::bit_cast<std::uint64_t>(*d)));
        }
        case oid::kText:
        case oid::kVarchar:
        case oid::kBpchar:
        case oid::kName:
        case oid::kUnknown:
            // Values that aren't strings are sent as their JSON text, so the number 5 becomes the
            // text 5.
            return some(json_text(value));
        case oid::kJson:
        case oid::kJsonb: {
            std::string text;
            // A string that is itself valid JSON is sent as written, so a document passed as text
            // stays an object and the string 5 becomes a number. Other strings, such as hello, are
            // sent as a quoted JSON string.
            if (value.is_string() && parse_json(value.get_ref<const std::string&>()))
                text = value.get<std::string>();
            else
                text = to_json_text(value);
            // The binary form of jsonb starts with a version byte of 1; json is the bare text.
            return some(type.oid == oid::kJsonb ? "\1" + text : text);
        }
        case oid::kDate: {
            const std::string raw = json_text(value);
            const std::string_view text = trim_white(raw);
            std::size_t at = 0;
            // Only the first ten characters are read, so a full timestamp is accepted and its time
            // part ignored.
            auto day = text.size() >= 10 ? read_date(text.substr(0, 10), at) : std::nullopt;
            if (!day) return std::unexpected(fmt::format("`{}` is not a date (YYYY-MM-DD).", raw));
            const auto epoch = date::sys_days(date::year(2000) / 1 / 1);
            // PostgreSQL counts days from 2000-01-01: 2000-01-02 is sent as 1 and 1999-12-31 as
            // -1.
            return some(be_of(static_cast<std::int32_t>((*day - epoch).count())));
        }
        case oid::kTime: {
            const std::string raw = json_text(value);
            const std::string_view text = trim_white(raw);
            std::size_t at = 0;
            auto micros = read_time(text, at, true);
            if (!micros || at != text.size()) {
                // The first attempt may have moved the position, so the form without seconds
                // starts again from the beginning.
                at = 0;
                micros = read_time(text, at, false);
                if (at != text.size()) micros.reset();
            }
            if (!micros) return std::unexpected(fmt::format("`{}` is not a time (HH:MM:SS).", raw));
            return some(be_of(*micros));
        }
        case oid::kTimestamp:
        case oid::kTimestamptz: {
            const std::string raw = json_text(value);
            auto micros = read_timestamp(trim_white(raw));
            if (!micros)
                return std::unexpected(
                    fmt::format("`{}` is not a date and time (YYYY-MM-DD HH:MM:SS).", raw));
            constexpr std::int64_t kEpochShift = 10957 * kMicrosPerDay;  // 1970 to 2000
            // read_timestamp counts from 1970 and the server from 2000. Both timestamp types get
            // the same UTC value, so an offset in the text is applied even for the type without a
            // zone.
            return some(be_of(*micros - kEpochShift));
        }
        case oid::kUuid: {
            const std::string raw = json_text(value);
            auto bytes = read_uuid(trim_white(raw));
            if (!bytes) return std::unexpected(fmt::format("`{}` is not a UUID.", raw));
            return some(std::move(*bytes));
        }
        case oid::kNumeric: {
            auto bytes = postgres_numeric(json_text(value));
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            return some(std::move(*bytes));
        }
        default:
            return std::unexpected(unsupported_type(type));
    }
}

}  // namespace brelin
